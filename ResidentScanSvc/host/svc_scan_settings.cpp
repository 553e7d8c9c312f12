#include "svc_scan_settings.h"

#include <climits>
#include <cwchar>

#include "svc_event_logger.h"

namespace {

// A REG_MULTI_SZ value as its strings; none when missing or of another type.
std::vector<std::wstring> ReadMultiString(const wchar_t* name) {
    std::vector<std::wstring> values;
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, SVC_PARAMETERS_KEY, name, RRF_RT_REG_MULTI_SZ, nullptr,
                     nullptr, &size) != ERROR_SUCCESS) {
        return values;
    }
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_LOCAL_MACHINE, SVC_PARAMETERS_KEY, name, RRF_RT_REG_MULTI_SZ, nullptr,
                     buffer.data(), &size) != ERROR_SUCCESS) {
        return values;
    }
    for (const wchar_t* text = buffer.data(); *text != L'\0'; text += wcslen(text) + 1) {
        values.emplace_back(text);
    }
    return values;
}

// A DWORD setting: true with *value when present and of that type; *refused names what was
// there instead ("not a DWORD"), empty when the value is missing.
bool ReadDword(const wchar_t* name, DWORD* value, std::wstring* refused) {
    DWORD type = 0;
    DWORD size = sizeof(*value);
    const LSTATUS status =
        RegGetValueW(HKEY_LOCAL_MACHINE, SVC_PARAMETERS_KEY, name, RRF_RT_ANY, &type, value, &size);
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status == ERROR_SUCCESS && type == REG_DWORD) return true;
    *refused = L"not a DWORD";
    return false;
}

void ReadMaxFileMegabytes(SvcScanSettings* settings) {
    DWORD value = 0;
    if (!ReadDword(SVC_MAX_FILE_MEGABYTES_VALUE, &value, &settings->refused_max_file)) return;
    if (value >= 1 && value <= SVC_MAX_MAX_FILE_MEGABYTES) {
        settings->max_file_megabytes = value;
    } else {
        settings->refused_max_file = std::to_wstring(value);
    }
}

void ReadDenyOnScanFailure(SvcScanSettings* settings) {
    DWORD value = 0;
    if (!ReadDword(SVC_DENY_ON_SCAN_FAILURE_VALUE, &value, &settings->refused_deny_on_scan_failure))
        return;
    if (value <= 1) {
        settings->deny_on_scan_failure = value == 1;
    } else {
        settings->refused_deny_on_scan_failure = std::to_wstring(value);
    }
}

}  // namespace

std::vector<std::wstring> SvcValuesAdded(const std::vector<std::wstring>& before,
                                         const std::vector<std::wstring>& after) {
    std::vector<std::wstring> added;
    for (const std::wstring& value : after) {
        bool found = false;
        for (const std::wstring& known : before)
            found = found || SvcSamePathIgnoringCase(value, known);
        if (!found) added.push_back(value);
    }
    return added;
}

namespace {

void DescribeListChange(const wchar_t* name, const std::vector<std::wstring>& before,
                        const std::vector<std::wstring>& after, std::wstring* text) {
    const std::vector<std::wstring> added = SvcValuesAdded(before, after);
    const std::vector<std::wstring> removed = SvcValuesAdded(after, before);
    if (added.empty() && removed.empty()) return;
    if (!text->empty()) *text += L". ";
    *text += name;
    *text += L":";
    if (!added.empty()) *text += L" added " + SvcJoinSettingValues(added);
    if (!added.empty() && !removed.empty()) *text += L";";
    if (!removed.empty()) *text += L" removed " + SvcJoinSettingValues(removed);
}

}  // namespace

bool SvcSameTextIgnoringCase(const wchar_t* a, const wchar_t* b, size_t length) {
    if (length > static_cast<size_t>(INT_MAX)) return false;
    const int n = static_cast<int>(length);
    return CompareStringOrdinal(a, n, b, n, TRUE) == CSTR_EQUAL;
}

bool SvcSamePathIgnoringCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && SvcSameTextIgnoringCase(a.c_str(), b.c_str(), a.size());
}

SvcScanSettings SvcReadScanSettings() {
    SvcScanSettings settings;
    auto exclusions = std::make_shared<ScanExclusions>(&SvcSameTextIgnoringCase);
    for (ExclusionKind kind : {EXCLUDED_FOLDER, EXCLUDED_EXTENSION, EXCLUDED_PROGRAM}) {
        for (const std::wstring& value : ReadMultiString(ExclusionValueName(kind))) {
            exclusions->Add(kind, value, &settings.refused);
        }
    }
    settings.exclusions = exclusions;
    ReadMaxFileMegabytes(&settings);
    ReadDenyOnScanFailure(&settings);
    return settings;
}

std::wstring SvcJoinSettingValues(const std::vector<std::wstring>& values) {
    if (values.empty()) return L"none";
    std::wstring text;
    for (const std::wstring& value : values) {
        if (!text.empty()) text += L"; ";
        text += value;
    }
    return text;
}

const wchar_t* SvcFailedScanAnswer(bool deny) { return deny ? L"denied" : L"allowed"; }

std::wstring SvcDescribeRefusal(const RefusedExclusion& refusal) {
    return std::wstring(ExclusionValueName(refusal.kind)) + L" value \"" + refusal.value +
           L"\" refused: " + refusal.reason;
}

std::wstring SvcDescribeSettingsChange(const SvcScanSettings& before,
                                       const SvcScanSettings& after) {
    std::wstring text;
    DescribeListChange(L"ExcludedFolders", before.exclusions->Folders(),
                       after.exclusions->Folders(), &text);
    DescribeListChange(L"ExcludedExtensions", before.exclusions->Extensions(),
                       after.exclusions->Extensions(), &text);
    DescribeListChange(L"ExcludedPrograms", before.exclusions->Programs(),
                       after.exclusions->Programs(), &text);
    if (before.max_file_megabytes != after.max_file_megabytes) {
        if (!text.empty()) text += L". ";
        text += std::wstring(SVC_MAX_FILE_MEGABYTES_VALUE) + L": " +
                std::to_wstring(before.max_file_megabytes) + L" to " +
                std::to_wstring(after.max_file_megabytes) + L" MiB";
    }
    if (before.deny_on_scan_failure != after.deny_on_scan_failure) {
        if (!text.empty()) text += L". ";
        text += std::wstring(SVC_DENY_ON_SCAN_FAILURE_VALUE) + L": failed scans " +
                SvcFailedScanAnswer(after.deny_on_scan_failure);
    }
    return text;
}
