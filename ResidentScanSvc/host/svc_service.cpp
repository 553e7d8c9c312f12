#include "svc_service.h"

#include <cwchar>
#include <string>

#include "svc_cipher_settings.h"
#include "svc_components.h"
#include "eventlog/svc_event_log.h"
#include "svc_folder_security.h"
#include "svc_install.h"
#include "svc_run_loop.h"

namespace {

constexpr DWORD START_PENDING_WAIT_HINT_MS = 3000;

// SetServiceStatus wants a non-const pointer, hence the copy.
BOOL SendStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
    if (handle == nullptr) return FALSE;
    SERVICE_STATUS copy = status;
    return SetServiceStatus(handle, &copy);
}

// Created on first use and kept until the process ends, so the handler and SvcMain reach the same
// object whichever comes first.
SvcServiceControl& ProcessControl() {
    static SvcServiceControl control(SendStatus);
    return control;
}

// 0, or the error of the failing step.
DWORD SetProgramFolderCurrent() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0) return GetLastError();
    // A return equal to the buffer size means the path was cut off, and a cut path could name
    // another folder.
    if (length >= MAX_PATH) return ERROR_BUFFER_OVERFLOW;
    wchar_t* last_slash = wcsrchr(path, L'\\');
    if (last_slash == nullptr) return ERROR_BAD_PATHNAME;
    // Keeping the backslash makes a drive root ("C:\") the folder, not the drive's current one.
    last_slash[1] = L'\0';
    return SetCurrentDirectoryW(path) ? 0 : GetLastError();
}

// Warns and runs on: a service that refused to start would leave the machine unprotected, and
// install has already told the administrator.
void WarnIfProgramFolderUnprotected() {
    std::wstring object;
    DWORD error = 0;
    const int verdict = SvcCheckProgramFolder(SvcProgramFolder(), &object, &error);
    if (verdict == 0) return;
    const std::wstring text =
        (verdict > 0 ? L"Program folder not protected, others than SYSTEM and Administrators can "
                       L"change "
                     : L"Could not check the security of the program folder: ") +
        object;
    // Set after the text is built, since building it may change the last error.
    SetLastError(error);
    SvcReportEvent(text.c_str(), SVC_EVENT_WARNING);
}

// Runs on when it cannot: a service that refused to start would leave the machine unprotected.
void ProtectPlatformFiles() {
    std::wstring file;
    const DWORD error = SvcProtectPlatformFiles(SvcProgramFolder(), &file);
    if (error == 0) return;
    const std::wstring text = L"Could not make " + file +
                              L" readable by SYSTEM and Administrators only: a user who opens it "
                              L"can keep engines from being made";
    SetLastError(error);
    SvcReportEvent(text.c_str(), SVC_EVENT_ERROR);
}

}  // namespace

void WINAPI SvcMain(DWORD argc, LPWSTR* argv) {
    SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerExW(SVC_SERVICE_NAME, SvcCtrlHandlerEx, nullptr);
    if (handle == nullptr) {
        SvcReportEvent(L"RegisterServiceCtrlHandler failed", SVC_EVENT_ERROR);
        return;
    }
    SvcServiceControl& control = ProcessControl();
    control.SetStatusHandle(handle);
    control.InitializeRecord();
    control.SetShutdownAccept(SvcShutdownAcceptForThisSystem());

    const DWORD folder_error = SetProgramFolderCurrent();
    if (folder_error != 0) {
        SetLastError(folder_error);
        SvcReportEvent(L"Could not set up current working folder", SVC_EVENT_ERROR);
        control.Report(SERVICE_STOPPED, folder_error, 0);
        return;
    }
    control.Report(SERVICE_START_PENDING, 0, START_PENDING_WAIT_HINT_MS);
    if (SvcEnsureCipherSettings() != 0)
        SvcReportEvent(L"Could not write cipher settings", SVC_EVENT_WARNING);
    WarnIfProgramFolderUnprotected();
    ProtectPlatformFiles();
    const DWORD failure_error = SvcEnsureFailureActions();
    if (failure_error != 0) {
        SetLastError(failure_error);
        SvcReportEvent(L"Could not set failure actions", SVC_EVENT_WARNING);
    }
    SvcRun(argc, argv);
}

void WINAPI SvcCtrlHandler(DWORD control) { SvcHandleControl(ProcessControl(), control); }

DWORD WINAPI SvcCtrlHandlerEx(DWORD control, DWORD, LPVOID, LPVOID) {
    SvcCtrlHandler(control);
    return NO_ERROR;
}

BOOL SvcReportStatus(DWORD state, DWORD exit_code, DWORD wait_hint) {
    return ProcessControl().Report(state, exit_code, wait_hint);
}

// The components live on this frame and so outlast the whole loop, which runs with the default
// timing.
BOOL SvcRun(DWORD, LPWSTR*) {
    SvcServiceComponents components;
    return SvcRunLoop(ProcessControl(), components, SvcReportEvent);
}
