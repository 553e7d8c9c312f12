#pragma once
// Event-log entries of the scanning side (engine faults, scanner restarts, detections).
#include <windows.h>

#include <cstdint>

// Queues one entry on the service's event logger (rate-limited there), written at once when the
// logger does not run; or hands it to the sink a test installed.
void ReportEngineEvent(const wchar_t* message, DWORD event_id);

using EngineEventSink = void (*)(const wchar_t* message, DWORD event_id);
// Sends the entries to sink instead; null returns to the event log.
void SetEngineEventSinkForTesting(EngineEventSink sink);

// Queues the detection event of a verdict on the service's event logger: a new blocked entry
// (added) gives a detection, any other denial (10) a denial without an entry; the rest nothing.
// Never waits; the threat name may be null.
void ReportDetection(int32_t verdict, bool added, const wchar_t* path, const wchar_t* threat_name);
