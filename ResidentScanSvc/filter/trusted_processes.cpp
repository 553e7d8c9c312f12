#include <cwchar>

#include "mini_driver_interface.h"
#include "on_access_settings.h"
#include "qorflt_loader.h"

namespace {

// The suite's own programs, expected in the service's folder. The service itself is not among
// them: the library passes the service's own process by its id, while any user can start a copy
// of ResidentScanSvc.exe, whose accesses its image path would let pass unscanned.
const wchar_t* const kTrustedExecutables[] = {
    L"drvcontrol.exe", L"qbak_walk.exe",  L"loadordertool.exe", L"configwizard.exe",
    L"Unsetup.exe",    L"qor_update.exe", L"qor_wd.exe",        L"qorg.exe",
    L"qorix.exe",      L"qorservice.exe",
};
const size_t kValueChars = 520;

// Puts file_name after the last backslash of value; false when there is none or no room.
bool ReplaceFileName(wchar_t* value, const wchar_t* file_name) {
    wchar_t* slash = std::wcsrchr(value, L'\\');
    if (!slash) return false;
    size_t room = kValueChars - static_cast<size_t>(slash + 1 - value);
    size_t needed = std::wcslen(file_name) + 1;
    if (needed > room) return false;
    std::wmemcpy(slash + 1, file_name, needed);
    return true;
}

}  // namespace

int32_t MiniDriverInterface::RegisterTrustedProcesses() {
    // Position 0 carries the library's "add" code; the path follows it.
    wchar_t value[kValueChars] = {};
    value[0] = QORFLT_TRUSTED_PROCESS_ADD;
    if (GetModuleFileNameW(nullptr, value + 1, kValueChars - 1) == 0) return -1;
    value[kValueChars - 1] = L'\0';

    for (const wchar_t* file_name : kTrustedExecutables) {
        if (!ReplaceFileName(value, file_name)) return -2;
        size_t length = wcsnlen(value, kValueChars);
        if (length < 1) return -2;
        if (QorFlt().FlSetOptVarlen(QORFLT_OPT_TRUSTED_PROCESS, static_cast<uint32_t>(length),
                                    value) < 0)
            return -2;
    }
    // An administrator's program the library refuses is scanned like any other; no reason to
    // leave the machine unprotected.
    RegisterExcludedPrograms(OnAccessExclusions()->Programs());
    return 0;
}
