#include "svc_setting_refusals.h"

#include <windows.h>

#include "svc_event_logger.h"
#include "win_handles.h"

namespace {

struct KnownValue {
    const wchar_t* name;
    DWORD type;
};

// Every value the service reads from the Parameters key (the cipher and archive values are read
// by the black list's settings).
const KnownValue kKnownValues[] = {
    {ExclusionValueName(EXCLUDED_FOLDER), REG_MULTI_SZ},
    {ExclusionValueName(EXCLUDED_EXTENSION), REG_MULTI_SZ},
    {ExclusionValueName(EXCLUDED_PROGRAM), REG_MULTI_SZ},
    {SVC_MAX_FILE_MEGABYTES_VALUE, REG_DWORD},
    {SVC_DENY_ON_SCAN_FAILURE_VALUE, REG_DWORD},
    {SVC_DETECTION_EVENTS_VALUE, REG_DWORD},
    {L"OverflowArchives", REG_DWORD},
    {L"OverflowArchiveMegabytes", REG_DWORD},
    {L"CipherKey", REG_BINARY},
    {L"CipherIv", REG_BINARY},
};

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

const KnownValue* FindKnown(const std::wstring& name) {
    for (const KnownValue& known : kKnownValues) {
        if (SvcSamePathIgnoringCase(name, known.name)) return &known;
    }
    return nullptr;
}

// The values of the wrong type and the names the service does not know, in key order.
std::vector<SvcRefusal> CheckValueNames(std::vector<std::wstring>* wrong_types) {
    std::vector<SvcRefusal> refusals;
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SVC_PARAMETERS_KEY, 0, KEY_QUERY_VALUE, &opened) !=
        ERROR_SUCCESS)
        return refusals;
    RegistryKey key(opened);
    // Value names are at most 16,383 characters.
    std::vector<wchar_t> name(16384);
    for (DWORD index = 0;; ++index) {
        DWORD length = static_cast<DWORD>(name.size());
        DWORD type = 0;
        const LSTATUS status =
            RegEnumValueW(key.Get(), index, name.data(), &length, nullptr, &type, nullptr, nullptr);
        if (status != ERROR_SUCCESS) break;
        const std::wstring value_name(name.data(), length);
        const KnownValue* known = FindKnown(value_name);
        if (known == nullptr) {
            refusals.push_back({value_name, TypeName(type),
                                L"not a setting of the service (misspelled?), ignored"});
        } else if (known->type != type) {
            refusals.push_back({known->name, TypeName(type),
                                std::wstring(L"not a ") + TypeName(known->type) + L", ignored"});
            wrong_types->push_back(known->name);
        }
    }
    return refusals;
}

bool Contains(const std::vector<std::wstring>& names, const wchar_t* name) {
    for (const std::wstring& known : names) {
        if (known == name) return true;
    }
    return false;
}

}  // namespace

std::vector<SvcRefusal> SvcSettingRefusals(const SvcScanSettings& settings) {
    std::vector<SvcRefusal> refusals;
    for (const RefusedExclusion& refusal : settings.refused)
        refusals.push_back({ExclusionValueName(refusal.kind), refusal.value, refusal.reason});
    std::vector<std::wstring> wrong_types;
    std::vector<SvcRefusal> names = CheckValueNames(&wrong_types);
    // A value of the wrong type is named once, by its type.
    if (!settings.refused_max_file.empty() &&
        !Contains(wrong_types, SVC_MAX_FILE_MEGABYTES_VALUE)) {
        refusals.push_back({SVC_MAX_FILE_MEGABYTES_VALUE, settings.refused_max_file,
                            L"not 1 to " + std::to_wstring(SVC_MAX_MAX_FILE_MEGABYTES) + L", " +
                                std::to_wstring(SVC_DEFAULT_MAX_FILE_MEGABYTES) + L" MiB apply"});
    }
    if (!settings.refused_deny_on_scan_failure.empty() &&
        !Contains(wrong_types, SVC_DENY_ON_SCAN_FAILURE_VALUE)) {
        refusals.push_back({SVC_DENY_ON_SCAN_FAILURE_VALUE, settings.refused_deny_on_scan_failure,
                            L"not 0 or 1, failed scans are denied"});
    }
    refusals.insert(refusals.end(), names.begin(), names.end());
    return refusals;
}

std::wstring SvcDescribeRefusal(const SvcRefusal& refusal) {
    return refusal.setting + L" value \"" + refusal.value + L"\" refused: " + refusal.reason;
}
