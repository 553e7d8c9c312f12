#include "svc_scan_settings.h"

#include <climits>
#include <cwchar>

namespace {

SvcSettingRefusal WrongListType(const wchar_t* name, SvcSettingSource source) {
    return {name, source, L"", L"not a REG_MULTI_SZ"};
}

// The policy's list is taken whole or not at all, so a trial set tells first whether every item
// is accepted; a local list keeps its accepted items.
void ReadExclusions(ExclusionKind kind, ScanExclusions* in_force, SvcScanSettings* settings) {
    const wchar_t* name = ExclusionValueName(kind);
    SvcSettingSource& source = settings->exclusion_sources[kind];
    std::vector<SvcSettingRefusal> refusals;
    std::vector<std::wstring> values;
    const SvcReadResult policy = SvcReadMultiString(SVC_SOURCE_POLICY, name, &values);
    if (policy == SVC_VALUE_READ) {
        ScanExclusions trial(&SvcSameTextIgnoringCase);
        std::vector<RefusedExclusion> refused;
        for (const std::wstring& value : values) trial.Add(kind, value, &refused);
        if (refused.empty()) {
            for (const std::wstring& value : values) in_force->Add(kind, value, nullptr);
            source = SVC_SOURCE_POLICY;
            return;
        }
        for (const RefusedExclusion& item : refused)
            refusals.push_back({name, SVC_SOURCE_POLICY, item.value, item.reason});
    } else if (policy == SVC_VALUE_WRONG_TYPE) {
        refusals.push_back(WrongListType(name, SVC_SOURCE_POLICY));
    }
    const SvcReadResult local = SvcReadMultiString(SVC_SOURCE_LOCAL, name, &values);
    if (local == SVC_VALUE_READ) source = SVC_SOURCE_LOCAL;
    if (local == SVC_VALUE_WRONG_TYPE) refusals.push_back(WrongListType(name, SVC_SOURCE_LOCAL));
    for (SvcSettingRefusal& refusal : refusals) {
        refusal.applies = source;
        settings->refused.push_back(std::move(refusal));
    }
    std::vector<RefusedExclusion> refused;
    for (const std::wstring& value : values) in_force->Add(kind, value, &refused);
    for (const RefusedExclusion& item : refused)
        settings->refused.push_back(
            {name, SVC_SOURCE_LOCAL, item.value, item.reason, SVC_SOURCE_LOCAL});
}

}  // namespace

// With before C:\a and after c:\A, C:\b, only C:\b is returned. Swapping the arguments gives the
// removed values, as DescribeListChange does.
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
    // The comparison takes int lengths; a larger one would turn negative in the cast, and -1 there
    // means null-terminated text.
    if (length > static_cast<size_t>(INT_MAX)) return false;
    const int n = static_cast<int>(length);
    return CompareStringOrdinal(a, n, b, n, TRUE) == CSTR_EQUAL;
}

bool SvcSamePathIgnoringCase(const std::wstring& a, const std::wstring& b) {
    // The sizes must match first, because the call reads the same number of characters from both
    // texts.
    return a.size() == b.size() && SvcSameTextIgnoringCase(a.c_str(), b.c_str(), a.size());
}

SvcScanSettings SvcReadScanSettings() {
    SvcScanSettings settings;
    auto exclusions = std::make_shared<ScanExclusions>(&SvcSameTextIgnoringCase);
    for (ExclusionKind kind : {EXCLUDED_FOLDER, EXCLUDED_EXTENSION, EXCLUDED_PROGRAM})
        ReadExclusions(kind, exclusions.get(), &settings);
    settings.exclusions = exclusions;
    const SvcDwordSetting max_file =
        SvcReadDwordSetting(SVC_MAX_FILE_MEGABYTES_SETTING, &settings.refused);
    settings.max_file_megabytes = max_file.value;
    settings.max_file_source = max_file.source;
    const SvcDwordSetting deny =
        SvcReadDwordSetting(SVC_DENY_ON_SCAN_FAILURE_SETTING, &settings.refused);
    settings.deny_on_scan_failure = deny.value == 1;
    settings.deny_on_scan_failure_source = deny.source;
    return settings;
}

namespace {

std::wstring Joined(const std::vector<std::wstring>& values, const wchar_t* separator) {
    std::wstring text;
    for (const std::wstring& value : values) {
        if (!text.empty()) text += separator;
        text += value;
    }
    return text;
}

}  // namespace

std::wstring SvcJoinSettingValues(const std::vector<std::wstring>& values) {
    return values.empty() ? L"none" : Joined(values, L"; ");
}

const wchar_t* SvcFailedScanAnswer(bool deny) { return deny ? L"denied" : L"allowed"; }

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

namespace {

// Tab-separated: no file or folder name holds a control character, so no two lists give one
// text, and an empty list is no word a value could be.
std::wstring ListInForce(const std::vector<std::wstring>& values) { return Joined(values, L"\t"); }

}  // namespace

std::wstring SvcSettingsInForceText(const SvcScanSettings& settings) {
    const ScanExclusions& exclusions = *settings.exclusions;
    return L"ExcludedFolders=" + ListInForce(exclusions.Folders()) + L"\nExcludedExtensions=" +
           ListInForce(exclusions.Extensions()) + L"\nExcludedPrograms=" +
           ListInForce(exclusions.Programs()) + L"\n" + SVC_MAX_FILE_MEGABYTES_VALUE + L"=" +
           std::to_wstring(settings.max_file_megabytes) + L"\n" + SVC_DENY_ON_SCAN_FAILURE_VALUE +
           L"=" + SvcFailedScanAnswer(settings.deny_on_scan_failure);
}
