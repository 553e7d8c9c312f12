// Program entry: one command word selects what the process does; anything else hands the
// process to the service dispatcher, which is how the service control manager starts it.
#include <windows.h>

#include "eventlog/svc_event_log.h"
#include "svc_install.h"
#include "svc_service.h"

namespace {

bool IsWord(const wchar_t* command_line, const wchar_t* word) {
    return lstrcmpiW(command_line, word) == 0;
}

int RunDispatcher() {
    wchar_t name[] = L"QorOAScanner";
    const SERVICE_TABLE_ENTRYW table[] = {{name, SvcMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        SvcReportEvent(L"StartServiceCtrlDispatcher failed", SVC_EVENT_ERROR);
        return 1;
    }
    return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR command_line, int) {
    const wchar_t* tail = command_line ? command_line : L"";
    if (IsWord(tail, L"install")) {
        return SvcInstall();
    } else if (IsWord(tail, L"remove")) {
        return SvcRemove();
    } else if (IsWord(tail, L"start")) {
        SvcStartService(SVC_SERVICE_NAME);
    } else if (IsWord(tail, L"standalone")) {
        SvcRun(0, nullptr);
    } else {
        return RunDispatcher();
    }
    return 0;
}
