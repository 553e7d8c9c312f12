/*
 * Carries out the install, remove and start commands against the service control manager, and sets
 * the restart actions. SvcInstall checks the program folder before it creates anything, then adds
 * failure actions, cipher settings and the event source; a failure in one of these is printed and
 * the rest still run. SvcRemove opens the service and passes its steps to SvcRemoveService, which
 * fixes their order and the messages. SvcStartService leaves the waiting to StartAndAwait, which
 * polls through AwaitPendingState.
 */
#include "svc_install.h"

#include <cstdio>
#include <string>

#include "eventlog/svc_event_log.h"
#include "svc_event_source.h"
#include "svc_folder_security.h"
#include "win_handles.h"

namespace {

// The result is 0 or 1, not a Win32 error.
DWORD QueryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status),
                                sizeof(*status), &needed)
               ? 0
               : 1;
}

// Waits while the service stays in pending_state and its checkpoint moves within the wait hint.
// fail_on_query: the result when a query fails (0: a failed query just ends the wait).
// timeout_result: the result when the checkpoint stalls (0: a stall just ends the wait).
int AwaitPendingState(SC_HANDLE service, SERVICE_STATUS_PROCESS* status, DWORD pending_state,
                      int fail_on_query, int timeout_result) {
    // The time allowed runs from the last progress, not from the start of the wait. With a hint of
    // 30000 ms the status is read every 3 s, and the wait ends once the checkpoint has stood still
    // for more than 30 s. The unsigned tick difference stays right when GetTickCount wraps.
    DWORD start_tick = GetTickCount();
    DWORD checkpoint = status->dwCheckPoint;
    while (status->dwCurrentState == pending_state) {
        Sleep(SvcStatusPollInterval(status->dwWaitHint));
        if (QueryStatus(service, status) != 0) return fail_on_query;
        if (status->dwCheckPoint > checkpoint) {
            start_tick = GetTickCount();
            checkpoint = status->dwCheckPoint;
        } else if (GetTickCount() - start_tick > status->dwWaitHint) {
            return timeout_result;
        }
    }
    return 0;
}

int StartAndAwait(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    if (QueryStatus(service, &status) != 0) return -4;
    // A running, paused or starting service is left alone. One that is stopping must finish first,
    // because it cannot be started until it has stopped.
    if (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING) {
        return 1;
    }
    // For a service already stopped this returns 0 at once, since its state is not the pending
    // one.
    const int stop_wait = AwaitPendingState(service, &status, SERVICE_STOP_PENDING, -5, -6);
    if (stop_wait != 0) return stop_wait;

    if (!StartServiceW(service, 0, nullptr)) return -7;
    if (QueryStatus(service, &status) != 0) return -8;
    // Both result arguments are 0, so the return value says nothing here; the last state read
    // decides between 0 and -10.
    AwaitPendingState(service, &status, SERVICE_START_PENDING, 0, 0);
    return status.dwCurrentState == SERVICE_RUNNING ? 0 : -10;
}

// A service process that died while stopping stays stop-pending for good; remove must still end.
constexpr DWORD REMOVE_STOP_WAIT_MS = 60000;

// Stops the service and waits until it is stopped, its status is unreadable, or the wait ends.
// True only when it was seen stopped.
bool StopAndAwait(SC_HANDLE service) {
    SERVICE_STATUS status{};
    // ControlService fails for a service that is not running. The query then supplies the state,
    // so an already stopped service still gives true.
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status) &&
        !QueryServiceStatus(service, &status)) {
        return false;
    }
    // This limit is on the whole wait, whatever the checkpoint does, unlike in AwaitPendingState.
    const DWORD start = GetTickCount();
    while (status.dwCurrentState != SERVICE_STOPPED) {
        if (GetTickCount() - start > REMOVE_STOP_WAIT_MS) return false;
        Sleep(10);
        if (!QueryServiceStatus(service, &status)) return false;
    }
    return true;
}

// The reset period is in seconds (86400, one day), while the delays below are in milliseconds.
constexpr DWORD FAILURE_RESET_PERIOD_S = 24 * 60 * 60;
constexpr DWORD FAILURE_RESTART_DELAYS_MS[] = {5000, 30000, 60000};

// Only the exact value 1 counts. An unset variable gives length 0, "10" gives 2, and a value too
// long for the buffer gives the size needed, which is above 4.
bool UnprotectedFolderAllowed() {
    wchar_t value[4] = {};
    const DWORD length = GetEnvironmentVariableW(SVC_UNPROTECTED_FOLDER_OPTION, value, 4);
    return length == 1 && value[0] == L'1';
}

// Prints why the program folder is refused; true when install goes on.
bool AcceptProgramFolder() {
    const std::wstring folder = SvcProgramFolder();
    std::wstring object;
    DWORD error = 0;
    const int verdict = SvcCheckProgramFolder(folder, &object, &error);
    if (verdict == 0) return true;
    // The override also covers the negative verdicts, where the check itself failed, and not just
    // a folder found open to others.
    if (UnprotectedFolderAllowed()) {
        printf("Program folder %ls is not protected; installing anyway (%ls=1)\n", folder.c_str(),
               SVC_UNPROTECTED_FOLDER_OPTION);
        return true;
    }
    if (verdict < 0) {
        printf("Could not check the security of %ls (%d); not installed\n", object.c_str(),
               static_cast<int>(error));
    } else if (object == folder) {
        // SvcCheckProgramFolder names the folder itself or the first offending file in object, so
        // this comparison picks the message.
        printf(
            "Program folder %ls can be changed by others than SYSTEM, Administrators and "
            "TrustedInstaller; not installed: a library put there would run as LocalSystem\n",
            folder.c_str());
    } else {
        printf(
            "%ls in the program folder %ls can be changed by others than SYSTEM, "
            "Administrators and TrustedInstaller; not installed\n",
            object.c_str(), folder.c_str());
    }
    return false;
}

// The format must take exactly one int; text beyond 159 characters is cut.
std::string Formatted(const char* format, int value) {
    char text[160];
    snprintf(text, sizeof(text), format, value);
    return text;
}

}  // namespace

// The tenth is clamped at both ends: 5000 gives 1000 rather than 500, 30000 gives 3000, and 200000
// gives 10000 rather than 20000.
DWORD SvcStatusPollInterval(DWORD wait_hint_ms) {
    const DWORD tenth = wait_hint_ms / 10;
    if (tenth < 1000) return 1000;
    if (tenth > 10000) return 10000;
    return tenth;
}

DWORD SvcSetFailureActions(SC_HANDLE service) {
    SC_ACTION actions[3];
    for (int i = 0; i < 3; ++i) actions[i] = {SC_ACTION_RESTART, FAILURE_RESTART_DELAYS_MS[i]};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = FAILURE_RESET_PERIOD_S;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    // The actions and the flag are separate settings: if the flag fails, the actions already set
    // stay in force although an error is returned.
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        return GetLastError();
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
        return GetLastError();
    return 0;
}

DWORD SvcEnsureFailureActions() {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.IsValid()) return GetLastError();
    ServiceHandle service(
        OpenServiceW(manager.Get(), SVC_SERVICE_NAME,
                     SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START));
    if (!service.IsValid()) return GetLastError();
    // The record and the actions it points to; 8 KiB holds far more actions than anyone sets.
    alignas(SERVICE_FAILURE_ACTIONSW) BYTE buffer[8192];
    DWORD needed = 0;
    if (!QueryServiceConfig2W(service.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof buffer,
                              &needed)) {
        return GetLastError();
    }
    // The query fills the buffer with the record, which is read in place. When actions exist, the
    // failure-actions flag is left as it is too.
    if (reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer)->cActions != 0) return 0;
    return SvcSetFailureActions(service.Get());
}

int SvcInstall() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        printf("Cannot install service (%d)\n", static_cast<int>(GetLastError()));
        return SVC_INSTALL_FAILED;
    }
    // This comes before the service control manager is opened, so a refused folder leaves no
    // service, settings or event source behind.
    if (!AcceptProgramFolder()) return SVC_INSTALL_FAILED;
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.IsValid()) {
        printf("OpenSCManager failed (%d)\n", static_cast<int>(GetLastError()));
        return SVC_INSTALL_FAILED;
    }
    // The quotes keep a path with spaces in one piece; unquoted, C:\Program Files\x.exe could be
    // taken as the program C:\Program with arguments.
    const std::wstring image_path = L"\"" + std::wstring(path) + L"\"";
    ServiceHandle service(
        CreateServiceW(manager.Get(), SVC_SERVICE_NAME, SVC_SERVICE_NAME, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       image_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    // A service of this name that already exists ends up here as well, and its configuration stays
    // unchanged.
    if (!service.IsValid()) {
        printf("CreateService failed (%d)\n", static_cast<int>(GetLastError()));
        return SVC_INSTALL_FAILED;
    }
    printf("Service installed successfully\n");
    const DWORD failure_error = SvcSetFailureActions(service.Get());
    if (failure_error != 0) {
        printf("Could not set failure actions (%d)\n", static_cast<int>(failure_error));
    }
    const DWORD cipher_error = SvcWriteCipherSettings();
    if (cipher_error != 0) {
        printf("Could not write cipher settings (%d)\n", static_cast<int>(cipher_error));
    }
    const int event_source = SvcRegisterEventSource();
    if (event_source != 0) {
        printf("Could not register messages dll, eror code %d\n", event_source);
    }
    return failure_error == 0 && cipher_error == 0 && event_source == 0 ? 0
                                                                        : SVC_INSTALL_INCOMPLETE;
}

// Deletion is tried even when the stop failed, since Windows then marks the service and removes it
// once it has stopped and its handles are closed. The steps are passed in as functions, so the
// order and messages do not depend on a real service.
int SvcRemoveService(const SvcRemoveSteps& steps, std::string* out) {
    const bool stopped = steps.stop();
    const DWORD delete_error = steps.delete_service();
    if (delete_error != 0) {
        *out += Formatted("DeleteService failed (%d)\n", static_cast<int>(delete_error));
    } else if (stopped) {
        *out += "Service deleted successfully\n";
    } else {
        *out += "Service marked for deletion, but it is still running: it goes when it stops\n";
    }
    // A running service still writes events; its source goes when it can no longer.
    if (!stopped) return 1;
    if (delete_error != 0) return 1;
    // By now the service is deleted, so a failure here adds a message but the exit code stays 0.
    if (steps.remove_event_source() != 0) {
        *out += Formatted("Could not remove messages dll, error code %d\n", -1);
    }
    return 0;
}

int SvcRemove() {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.IsValid()) {
        printf("OpenSCManager failed (%d)\n", static_cast<int>(GetLastError()));
        return 1;
    }
    ServiceHandle service(OpenServiceW(manager.Get(), SVC_SERVICE_NAME,
                                       DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service.IsValid()) {
        printf("OpenService failed (%d)\n", static_cast<int>(GetLastError()));
        return 1;
    }
    // The steps capture the service handle by reference, so they may run only while it is open, as
    // they do within this function.
    SvcRemoveSteps steps;
    steps.stop = [&] { return StopAndAwait(service.Get()); };
    steps.delete_service = [&] { return DeleteService(service.Get()) ? 0 : GetLastError(); };
    steps.remove_event_source = SvcRemoveEventSource;
    std::string out;
    const int exit_code = SvcRemoveService(steps, &out);
    fputs(out.c_str(), stdout);
    return exit_code;
}

int SvcStartService(const wchar_t* service_name) {
    if (service_name == nullptr) return -1;
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.IsValid()) return -2;
    ServiceHandle service(OpenServiceW(manager.Get(), service_name, SERVICE_ALL_ACCESS));
    // Only this failure is written to the event log; the others reach the caller through the
    // return code alone.
    if (!service.IsValid()) {
        SvcReportEvent(L"Could not obtain service handle in SvcStartService", SVC_EVENT_WARNING);
        return -3;
    }
    return StartAndAwait(service.Get());
}
