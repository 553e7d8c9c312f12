#pragma once
// Event-log entries of the scanning side (engine faults, scanner restarts).
#include <windows.h>

// Writes one entry through the service's event log, or to the sink a test installed.
void ReportEngineEvent(const wchar_t* message, DWORD event_id);

using EngineEventSink = void (*)(const wchar_t* message, DWORD event_id);
// Sends the entries to sink instead; null returns to the event log.
void SetEngineEventSinkForTesting(EngineEventSink sink);
