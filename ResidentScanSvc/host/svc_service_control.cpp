#include "svc_service_control.h"

#include <versionhelpers.h>

#include <utility>

SvcServiceControl::SvcServiceControl(StatusSink sink) : m_sink(std::move(sink)) {}

SvcServiceControl::~SvcServiceControl() { CloseStopEvent(); }

void SvcServiceControl::SetStatusHandle(SERVICE_STATUS_HANDLE handle) {
    MutexLock guard(&m_lock);
    m_handle = handle;
}

void SvcServiceControl::SetShutdownAccept(DWORD accept) {
    MutexLock guard(&m_lock);
    m_shutdown_accept = accept;
}

void SvcServiceControl::InitializeRecord() {
    MutexLock guard(&m_lock);
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwServiceSpecificExitCode = 0;
}

BOOL SvcServiceControl::Report(DWORD state, DWORD exit_code, DWORD wait_hint, DWORD service_code) {
    MutexLock guard(&m_lock);
    return ReportLocked(state, exit_code, wait_hint, service_code);
}

BOOL SvcServiceControl::ReportLocked(DWORD state, DWORD exit_code, DWORD wait_hint,
                                     DWORD service_code) {
    m_status.dwCurrentState = state;
    m_status.dwWin32ExitCode = exit_code;
    m_status.dwServiceSpecificExitCode = service_code;
    m_status.dwWaitHint = wait_hint;
    m_status.dwControlsAccepted =
        state == SERVICE_START_PENDING
            ? 0
            : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PARAMCHANGE | m_shutdown_accept;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
        m_status.dwCheckPoint = 0;
    } else {
        m_status.dwCheckPoint = m_checkpoint++;
    }
    return m_sink(m_handle, m_status);
}

bool SvcServiceControl::CreateStopEvent() {
    MutexLock guard(&m_lock);
    // Manual reset: the zero wait in ReportRunningUnlessStopping must not use up the signal
    // WaitForStop needs.
    m_stop_event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return m_stop_event.Get() != nullptr;
}

void SvcServiceControl::RequestStop(DWORD wait_hint_ms) {
    MutexLock guard(&m_lock);
    // No event means the loop is not ready yet or already ending; stop-pending must not follow its
    // stopped report.
    if (m_stop_event.Get() == nullptr) return;
    ReportLocked(SERVICE_STOP_PENDING, 0, wait_hint_ms);
    SetEvent(m_stop_event.Get());
}

bool SvcServiceControl::WaitForStop(DWORD timeout_ms) {
    HANDLE event;
    {
        // Only the handle is read under the lock; waiting under it would block RequestStop for the
        // whole timeout.
        MutexLock guard(&m_lock);
        event = m_stop_event.Get();
    }
    // Only the run loop's own thread closes the event, so waiting outside the lock is safe.
    if (event == nullptr || WaitForSingleObject(event, timeout_ms) != WAIT_OBJECT_0) return false;
    CloseStopEvent();
    return true;
}

void SvcServiceControl::ReportRunningUnlessStopping() {
    // Check and report share one lock, so running cannot overwrite a stop-pending sent in between.
    MutexLock guard(&m_lock);
    if (m_stop_event.Get() != nullptr &&
        WaitForSingleObject(m_stop_event.Get(), 0) == WAIT_OBJECT_0) {
        return;
    }
    ReportLocked(SERVICE_RUNNING, 0, 0);
}

void SvcServiceControl::CloseStopEvent() {
    MutexLock guard(&m_lock);
    m_stop_event.Reset();
}

void SvcHandleControl(SvcServiceControl& control, DWORD control_code) {
    switch (control_code) {
        case SERVICE_CONTROL_STOP:
            control.RequestStop(SVC_STOP_WAIT_HINT_MS);
            break;
        case SERVICE_CONTROL_PRESHUTDOWN:
        case SERVICE_CONTROL_SHUTDOWN:
            // Otherwise the system ends the process and every change since the last save is lost.
            control.RequestStop(SVC_SHUTDOWN_WAIT_HINT_MS);
            break;
        case SERVICE_CONTROL_PARAMCHANGE:
            control.RequestReload();
            break;
        default:
            break;
    }
}

DWORD SvcShutdownAcceptForThisSystem() {
    return IsWindowsVistaOrGreater() ? SERVICE_ACCEPT_PRESHUTDOWN : SERVICE_ACCEPT_SHUTDOWN;
}

void SvcServiceControl::RequestReload() { m_reload_requested.store(true); }

// Reads and clears in one step: repeated requests merge into one reload, and one arriving later
// stays set.
bool SvcServiceControl::TakeReloadRequest() { return m_reload_requested.exchange(false); }
