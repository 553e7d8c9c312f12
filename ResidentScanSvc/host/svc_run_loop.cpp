#include "svc_run_loop.h"

#include <string>

#include "eventlog/svc_event_log.h"

namespace {

// Only RUN_RUNNING keeps the loop going; the other values end it and choose the outcome entry.
enum RunState {
    RUN_STOPPED_BY_EVENT = -1,
    RUN_RUNNING = 0,
    RUN_FILTER_FAILED = 1,
    RUN_PIPE_FAILED = 2
};

// The filter connection and the pipe server start once, after this many cycles.
constexpr int START_DELAY_CYCLES = 1;

// With the stand-ins, accesses come from the simulated driver only: "Start Listening 0" alone
// would tell an administrator that this machine's files are scanned.
void ReportEvaluationStandIns(const std::wstring& stand_ins, const SvcEventSink& report_event) {
    if (stand_ins.empty()) return;
    const std::wstring text =
        stand_ins +
        L" in the program folder are the evaluation stand-ins: only the "
        L"simulated driver's accesses are scanned, nothing on this machine is "
        L"intercepted. Install the suite's filter library and scanning engine "
        L"to protect it";
    report_event(text.c_str(), SVC_EVENT_WARNING);
}

// Runs at most once per run of the loop: a failure ends the loop and is not tried again. The
// filter goes first, and when it fails the pipe server is not started at all.
int AttemptStart(SvcComponents& components, const SvcEventSink& report_event) {
    // Without them nothing is intercepted; "Start Listening" would read as if all were well.
    const std::wstring missing = components.MissingPlatformLibrary();
    if (!missing.empty()) {
        const std::wstring text = missing +
                                  L" is missing from the program folder: no file access is "
                                  L"scanned. Install the suite's filter library and scanning "
                                  L"engine beside the service";
        report_event(text.c_str(), SVC_EVENT_ERROR);
        return RUN_FILTER_FAILED;
    }
    ReportEvaluationStandIns(components.EvaluationStandIns(), report_event);
    const int32_t result = components.StartFilter();
    const std::wstring text = L"Start Listening " + std::to_wstring(static_cast<long>(result));
    report_event(text.c_str(), SVC_EVENT_WARNING);
    if (result != 0) return RUN_FILTER_FAILED;
    // The filter connection is already running here; the failure state leads to ShutDown, which
    // stops it.
    if (components.StartPipeServer() != 0) return RUN_PIPE_FAILED;
    return RUN_RUNNING;
}

// A reload asked for during the cycle is made within one step, and a change of protection
// is told within one.
bool WaitOneCycle(SvcServiceControl& control, SvcComponents& components,
                  const SvcRunTiming& timing) {
    for (int step = 0; step < timing.wait_steps; ++step) {
        if (control.WaitForStop(timing.wait_step_ms)) return true;
        if (control.TakeReloadRequest()) components.ReloadSettings();
        components.RefreshProtection();
    }
    return false;
}

void ReportOutcome(int state, const SvcEventSink& report_event) {
    switch (state) {
        case RUN_STOPPED_BY_EVENT:
            report_event(L"Finalizing cleanly", SVC_EVENT_SUCCESS);
            break;
        case RUN_FILTER_FAILED:
            report_event(L"Error initializing Antivirus On Access engine", SVC_EVENT_ERROR);
            break;
        case RUN_PIPE_FAILED:
            report_event(L"Error initializing Pipe server", SVC_EVENT_ERROR);
            break;
    }
}

// Also runs after a failed start, hence the Has checks. The black list is saved once the filter
// and the pipe server have stopped, so the file holds its final state, and it is destroyed last
// because it was created first.
void ShutDown(SvcComponents& components, const SvcEventSink& report_event) {
    if (components.HasFilter()) {
        report_event(components.StopFilter() != 0 ? L"Could not cleanly stop antivirus engine"
                                                  : L"Minidriver interface cleanly stop",
                     SVC_EVENT_WARNING);
    }
    if (components.HasPipeServer()) {
        report_event(L"Stopping pipe server", SVC_EVENT_WARNING);
        components.StopPipeServer();
    }
    components.StopEventLogger();
    if (components.HasBlackList()) {
        report_event(L"Saving quarantine file", SVC_EVENT_WARNING);
        report_event(components.SaveBlackList() != 0 ? L"Could not cleanly save quarantine file"
                                                     : L"Quarantine file cleanly saved",
                     SVC_EVENT_WARNING);
    }
    report_event(L"Deleting minidriver", SVC_EVENT_WARNING);
    components.DestroyFilter();
    report_event(L"Deleting pipe server", SVC_EVENT_WARNING);
    components.DestroyPipeServer();
    report_event(L"Deleting pipe client", SVC_EVENT_WARNING);
    components.DestroyClientPipe();
    report_event(L"Deleting black list manager", SVC_EVENT_WARNING);
    components.DestroyBlackList();
}

}  // namespace

BOOL SvcRunLoop(SvcServiceControl& control, SvcComponents& components,
                const SvcEventSink& report_event, const SvcRunTiming& timing) {
    if (!control.CreateStopEvent()) return control.Report(SERVICE_STOPPED, 0, 0);
    components.ClaimPipeNames();
    components.PublishPhase(SVC_PHASE_STARTING);
    control.Report(SERVICE_RUNNING, 0, 0);
    components.StartEventLogger();
    components.Build();

    int state = RUN_RUNNING;
    bool started = false;
    int start_delay = START_DELAY_CYCLES;
    while (state == RUN_RUNNING) {
        if (!started && start_delay-- < 1) {
            state = AttemptStart(components, report_event);
            started = state == RUN_RUNNING;
            components.PublishPhase(started ? SVC_PHASE_STARTED : SVC_PHASE_FAILED);
        }
        if (state == RUN_RUNNING && WaitOneCycle(control, components, timing))
            state = RUN_STOPPED_BY_EVENT;
        if (state == RUN_RUNNING) control.ReportRunningUnlessStopping();
    }

    if (state == RUN_STOPPED_BY_EVENT) components.PublishPhase(SVC_PHASE_STOPPING);
    ReportOutcome(state, report_event);
    ShutDown(components, report_event);
    // A failed start leaves the event open; nothing can signal it any more once it is closed.
    control.CloseStopEvent();
    // A start that failed ends as a failure (the service-specific code says which part), so
    // that the service manager's recovery actions start the service again.
    if (state == RUN_FILTER_FAILED || state == RUN_PIPE_FAILED)
        return control.Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0,
                              static_cast<DWORD>(state));
    return control.Report(SERVICE_STOPPED, 0, 0);
}
