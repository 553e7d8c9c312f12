#pragma once
// Event-log entries of the scanning side (engine faults, scanner restarts, detections).
#include <windows.h>

#include <cstdint>

#include "scan_outcome.h"
#include "verdict_policy.h"

// Queues one entry on the service's event logger (rate-limited there), written at once when the
// logger does not run; or hands it to the sink a test installed.
void ReportEngineEvent(const wchar_t* message, DWORD event_id);

using EngineEventSink = void (*)(const wchar_t* message, DWORD event_id);
// Sends the entries to sink instead; null returns to the event log.
void SetEngineEventSinkForTesting(EngineEventSink sink);

// Queues the events of an access's decision on the service's event logger (rate-limited there):
// a new blocked entry gives a detection, a scan that did not complete a failed scan with its
// reason, any other denial (10) a denial without an entry; the rest nothing. Never waits.
void ReportDecision(const AccessDecision& decision, const ScanOutcome& outcome,
                    const wchar_t* path);

// Scans that failed on the engine's side or the file's since the process started: an engine
// error or fault, a file that could not be read, no open file. Not counted: a scan a cancel or
// stop cut (the library asked for it) and a slot without an engine (the engine table tells).
uint64_t FailedScanCount();
