#pragma once
// The service's status record, checkpoint counter and stop event, shared by the run loop and the
// control handler.
//
// One lock guards all three: a status report is filled and sent as one step; the control
// handler's stop-pending report and the signal of the stop event are one step, and the run
// loop's running heartbeat is only sent while no stop has been signalled, so the service never
// reports running again after stop-pending. The stop event is closed under the same lock, and a
// stop control arriving after that does nothing.
#include <windows.h>

#include <atomic>
#include <functional>
#include "common/annotated_locks.h"
#include "win_handles.h"

class SvcServiceControl {
public:
    // Sends a status record; the real one is SetServiceStatus. A null handle (standalone mode)
    // reaches the sink too, which decides what that means.
    using StatusSink = std::function<BOOL(SERVICE_STATUS_HANDLE, const SERVICE_STATUS&)>;

    explicit SvcServiceControl(StatusSink sink);
    ~SvcServiceControl();

    SvcServiceControl(const SvcServiceControl&) = delete;
    SvcServiceControl& operator=(const SvcServiceControl&) = delete;

    void SetStatusHandle(SERVICE_STATUS_HANDLE handle);
    // Own-process service, service-specific exit code 0.
    void InitializeRecord();
    // The system-shutdown control to accept besides stop: SERVICE_ACCEPT_PRESHUTDOWN, or
    // SERVICE_ACCEPT_SHUTDOWN where preshutdown is not offered; none until set.
    void SetShutdownAccept(DWORD accept);

    // Accepts stop (and the shutdown control) in every state but start-pending; checkpoint 0 for
    // running and stopped, else the next value of the counter, which starts at 1 and is never
    // reset. With exit_code ERROR_SERVICE_SPECIFIC_ERROR, service_code says which. The sink's
    // result.
    BOOL Report(DWORD state, DWORD exit_code, DWORD wait_hint, DWORD service_code = 0);

    // Manual-reset, not signalled, unnamed. False when it cannot be created.
    bool CreateStopEvent();
    // Stop-pending with the wait hint, then the signal. Nothing once the run loop has closed the
    // event.
    void RequestStop(DWORD wait_hint_ms);
    // Waits up to timeout_ms; true when the stop was signalled, in which case the event is
    // closed.
    bool WaitForStop(DWORD timeout_ms);
    // Reports running unless a stop has been signalled meanwhile.
    void ReportRunningUnlessStopping();
    void CloseStopEvent();

    // The parameter-change control: the run loop re-reads the settings at its next wait step.
    void RequestReload();
    // True once per request made since the last call.
    bool TakeReloadRequest();

private:
    BOOL ReportLocked(DWORD state, DWORD exit_code, DWORD wait_hint, DWORD service_code = 0)
        REQUIRES(m_lock);

    Mutex m_lock;
    StatusSink m_sink;
    SERVICE_STATUS_HANDLE m_handle GUARDED_BY(m_lock) = nullptr;
    SERVICE_STATUS m_status GUARDED_BY(m_lock){};
    DWORD m_checkpoint GUARDED_BY(m_lock) = 1;
    DWORD m_shutdown_accept GUARDED_BY(m_lock) = 0;
    KernelHandle m_stop_event GUARDED_BY(m_lock);
    std::atomic<bool> m_reload_requested{false};
};

// Wait hint of the stop control, as the service has always reported it.
constexpr DWORD SVC_STOP_WAIT_HINT_MS = 30;
// Wait hint at system shutdown: covers stopping the filter connection and the pipe workers (whose
// requests are bounded by their time limit) and the final save of a full list.
constexpr DWORD SVC_SHUTDOWN_WAIT_HINT_MS = 20000;

// The control handler's work: stop requests a stop; preshutdown and shutdown request the same
// stop with the shutdown wait hint; parameter change requests a reload of the settings; every
// other control, interrogate included, is ignored and reports nothing.
void SvcHandleControl(SvcServiceControl& control, DWORD control_code);

// SERVICE_ACCEPT_PRESHUTDOWN where the system offers preshutdown (Vista and later), else
// SERVICE_ACCEPT_SHUTDOWN.
DWORD SvcShutdownAcceptForThisSystem();
