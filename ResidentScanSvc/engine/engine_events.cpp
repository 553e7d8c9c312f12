#include "engine_events.h"

#include <atomic>

#include "common/scan_verdicts.h"
#include "eventlog/svc_event_log.h"
#include "eventlog/svc_event_logger.h"

namespace {

std::atomic<EngineEventSink> g_sink{nullptr};
std::atomic<uint64_t> g_failed_scans{0};

bool CountsAsFailedScan(ScanFailure failure) {
    return failure != ScanFailure::NONE && failure != ScanFailure::STOPPED &&
           failure != ScanFailure::NO_ENGINE;
}

}  // namespace

void ReportEngineEvent(const wchar_t* message, DWORD event_id) {
    if (EngineEventSink sink = g_sink.load()) {
        sink(message, event_id);
        return;
    }
    // A scanner thread never waits on the event log; without the logging thread (before the
    // service builds its parts, after it stops them) the entry is written at once.
    if (!SvcServiceEventLogger().PostTextEvent(message, event_id)) {
        SvcReportEvent(message, event_id);
    }
}

void SetEngineEventSinkForTesting(EngineEventSink sink) { g_sink.store(sink); }

void ReportDecision(const AccessDecision& decision, const ScanOutcome& outcome,
                    const wchar_t* path) {
    const wchar_t* threat = outcome.named ? outcome.threat.c_str() : nullptr;
    if (outcome.kind == ScanOutcome::NOT_COMPLETED && CountsAsFailedScan(outcome.failure))
        g_failed_scans.fetch_add(1, std::memory_order_relaxed);
    if (decision.added) {
        SvcServiceEventLogger().PostDetection(SVC_EVENT_DETECTION, path, threat, decision.verdict);
    } else if (decision.failed_scan) {
        SvcServiceEventLogger().PostDetection(SVC_EVENT_SCAN_FAILED, path,
                                              ScanFailureText(outcome.failure), decision.verdict);
    } else if (decision.verdict == VERDICT_INFECTED) {
        SvcServiceEventLogger().PostDetection(SVC_EVENT_DENIED_UNLISTED, path, threat,
                                              decision.verdict);
    }
}

uint64_t FailedScanCount() { return g_failed_scans.load(std::memory_order_relaxed); }
