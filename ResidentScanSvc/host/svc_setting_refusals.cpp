#include "svc_setting_refusals.h"

#include <windows.h>

#include "svc_cipher_settings.h"
#include "settings/svc_setting_table.h"
#include "win_handles.h"

namespace {

const wchar_t* TypeName(DWORD type) {
    switch (type) {
        case REG_SZ:
            return L"REG_SZ";
        case REG_EXPAND_SZ:
            return L"REG_EXPAND_SZ";
        case REG_BINARY:
            return L"REG_BINARY";
        case REG_DWORD:
            return L"REG_DWORD";
        case REG_MULTI_SZ:
            return L"REG_MULTI_SZ";
        case REG_QWORD:
            return L"REG_QWORD";
    }
    return L"another type";
}

bool IsSettingName(const std::wstring& name, SvcSettingSource source) {
    for (const SvcSettingSpec* spec : SVC_SETTINGS) {
        if (SvcSamePathIgnoringCase(name, spec->name)) return true;
    }
    // The cipher values are one machine's own, never a policy's.
    if (source != SVC_SOURCE_LOCAL) return false;
    return SvcSamePathIgnoringCase(name, SVC_CIPHER_KEY_VALUE) ||
           SvcSamePathIgnoringCase(name, SVC_CIPHER_IV_VALUE);
}

// The value names of a key that the service does not read, in key order.
void AppendUnknownNames(SvcSettingSource source, std::vector<SvcSettingRefusal>* refusals) {
    HKEY opened = nullptr;
    const wchar_t* path = source == SVC_SOURCE_POLICY ? SVC_POLICY_KEY : SVC_PARAMETERS_KEY;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS)
        return;
    RegistryKey key(opened);
    // Value names are at most 16,383 characters.
    std::vector<wchar_t> name(16384);
    for (DWORD index = 0;; ++index) {
        DWORD length = static_cast<DWORD>(name.size());
        DWORD type = 0;
        if (RegEnumValueW(key.Get(), index, name.data(), &length, nullptr, &type, nullptr,
                          nullptr) != ERROR_SUCCESS)
            break;
        const std::wstring value_name(name.data(), length);
        if (IsSettingName(value_name, source)) continue;
        refusals->push_back({value_name, source, TypeName(type),
                             L"not a setting of the service (misspelled?), ignored", source});
    }
}

}  // namespace

std::vector<SvcSettingRefusal> SvcSettingRefusals(const SvcScanSettings& settings) {
    std::vector<SvcSettingRefusal> refusals = settings.refused;
    AppendUnknownNames(SVC_SOURCE_POLICY, &refusals);
    AppendUnknownNames(SVC_SOURCE_LOCAL, &refusals);
    return refusals;
}
