#pragma once
// The scan settings an administrator sets, by policy or under the service's Parameters key:
// exclusions, the largest file scanned on access and the answer to a failed scan. Read at start
// and at each reload, each from the highest source that holds an acceptable value. A bad value
// is refused on its own and the rest apply; a policy list with a bad item is refused whole.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filter/scan_exclusions.h"
#include "settings/svc_setting_reader.h"

constexpr const wchar_t* SVC_MAX_FILE_MEGABYTES_VALUE = SVC_MAX_FILE_MEGABYTES_SETTING.name;
constexpr const wchar_t* SVC_DENY_ON_SCAN_FAILURE_VALUE = SVC_DENY_ON_SCAN_FAILURE_SETTING.name;
constexpr uint32_t SVC_DEFAULT_MAX_FILE_MEGABYTES = SVC_MAX_FILE_MEGABYTES_SETTING.default_value;

struct SvcScanSettings {
    std::shared_ptr<const ScanExclusions> exclusions;
    // Where each kind of exclusion in force came from, by ExclusionKind.
    SvcSettingSource exclusion_sources[3] = {SVC_SOURCE_DEFAULT, SVC_SOURCE_DEFAULT,
                                             SVC_SOURCE_DEFAULT};
    uint32_t max_file_megabytes = SVC_DEFAULT_MAX_FILE_MEGABYTES;
    SvcSettingSource max_file_source = SVC_SOURCE_DEFAULT;
    // A file that is not blocked is denied when its scan did not complete (DenyOnScanFailure 1,
    // the default), or allowed (0).
    bool deny_on_scan_failure = true;
    SvcSettingSource deny_on_scan_failure_source = SVC_SOURCE_DEFAULT;
    // Every value refused, in the order read.
    std::vector<SvcSettingRefusal> refused;
};

// Windows' ordinal comparison ignoring case (the file system's upper-case table), as
// CompareStringOrdinal does it.
bool SvcSameTextIgnoringCase(const wchar_t* a, const wchar_t* b, size_t length);
// The same for two whole texts.
bool SvcSamePathIgnoringCase(const std::wstring& a, const std::wstring& b);

// Reads the settings from the policy and Parameters keys; missing values give no exclusions and
// the defaults.
SvcScanSettings SvcReadScanSettings();

// The values of after that before lacks, compared as Windows compares names.
std::vector<std::wstring> SvcValuesAdded(const std::vector<std::wstring>& before,
                                         const std::vector<std::wstring>& after);
// "C:\a; C:\b", or "none".
std::wstring SvcJoinSettingValues(const std::vector<std::wstring>& values);
// "denied" or "allowed": what a scan that did not complete gives.
const wchar_t* SvcFailedScanAnswer(bool deny);
// What differs between two readings, one clause per changed value ("ExcludedFolders: added
// C:\x; removed C:\y"), joined with ". "; empty when nothing did.
std::wstring SvcDescribeSettingsChange(const SvcScanSettings& before, const SvcScanSettings& after);
// The settings as one text, a line a setting ("ExcludedFolders=C:\a; C:\b", an empty list
// "none"): two readings of the same values in the same order give the same text, so a text that
// differs is a reading worth putting in force, not proof that the values' effect differs.
std::wstring SvcSettingsInForceText(const SvcScanSettings& settings);
