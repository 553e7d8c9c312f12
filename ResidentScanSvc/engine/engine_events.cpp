#include "engine_events.h"

#include <atomic>

#include "svc_event_log.h"

namespace {

std::atomic<EngineEventSink> g_sink{nullptr};

}  // namespace

void ReportEngineEvent(const wchar_t* message, DWORD event_id) {
    if (EngineEventSink sink = g_sink.load()) {
        sink(message, event_id);
        return;
    }
    SvcReportEvent(message, event_id);
}

void SetEngineEventSinkForTesting(EngineEventSink sink) { g_sink.store(sink); }
