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

#include <functional>
#include <mutex>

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

    // Accepts stop in every state but start-pending; checkpoint 0 for running and stopped, else
    // the next value of the counter, which starts at 1 and is never reset. The sink's result.
    BOOL Report(DWORD state, DWORD exit_code, DWORD wait_hint);

    // Manual-reset, not signalled, unnamed. False when it cannot be created.
    bool CreateStopEvent();
    // The stop control: stop-pending with a 30 ms wait hint, then the signal. Nothing once the
    // run loop has closed the event.
    void RequestStop();
    // Waits up to timeout_ms; true when the stop was signalled, in which case the event is
    // closed.
    bool WaitForStop(DWORD timeout_ms);
    // Reports running unless a stop has been signalled meanwhile.
    void ReportRunningUnlessStopping();
    void CloseStopEvent();

private:
    BOOL ReportLocked(DWORD state, DWORD exit_code, DWORD wait_hint);
    void CloseStopEventLocked();

    std::mutex m_lock;
    StatusSink m_sink;
    SERVICE_STATUS_HANDLE m_handle = nullptr;
    SERVICE_STATUS m_status{};
    DWORD m_checkpoint = 1;
    HANDLE m_stop_event = nullptr;
};

// The control handler's work: stop requests a stop; every other control, interrogate included,
// is ignored and reports nothing.
void SvcHandleControl(SvcServiceControl& control, DWORD control_code);
