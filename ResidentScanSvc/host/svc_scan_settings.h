#pragma once
// The scan settings an administrator sets under the service's Parameters key: exclusions and the
// largest file scanned on access. Read at start and at each reload; a bad value is refused on its
// own and the rest apply.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scan_exclusions.h"

constexpr const wchar_t* SVC_MAX_FILE_MEGABYTES_VALUE = L"OnAccessMaxFileMegabytes";
constexpr const wchar_t* SVC_DENY_ON_SCAN_FAILURE_VALUE = L"DenyOnScanFailure";
constexpr uint32_t SVC_DEFAULT_MAX_FILE_MEGABYTES = 10;
// The size in bytes is kept in 32 bits.
constexpr uint32_t SVC_MAX_MAX_FILE_MEGABYTES = 4095;

struct SvcScanSettings {
    std::shared_ptr<const ScanExclusions> exclusions;
    std::vector<RefusedExclusion> refused;
    uint32_t max_file_megabytes = SVC_DEFAULT_MAX_FILE_MEGABYTES;
    // The OnAccessMaxFileMegabytes value when it was refused (the default applies), as text.
    std::wstring refused_max_file;
    // A file that is not blocked is denied when its scan did not complete (DenyOnScanFailure 1,
    // the default), or allowed (0).
    bool deny_on_scan_failure = true;
    // The DenyOnScanFailure value when it was refused (the default applies), as text.
    std::wstring refused_deny_on_scan_failure;
};

// Windows' ordinal comparison ignoring case (the file system's upper-case table), as
// CompareStringOrdinal does it.
bool SvcSameTextIgnoringCase(const wchar_t* a, const wchar_t* b, size_t length);
// The same for two whole texts.
bool SvcSamePathIgnoringCase(const std::wstring& a, const std::wstring& b);

// Reads the settings from the Parameters key; missing values give no exclusions and the default
// size.
SvcScanSettings SvcReadScanSettings();

// The values of after that before lacks, compared as Windows compares names.
std::vector<std::wstring> SvcValuesAdded(const std::vector<std::wstring>& before,
                                         const std::vector<std::wstring>& after);
// "C:\a; C:\b", or "none".
std::wstring SvcJoinSettingValues(const std::vector<std::wstring>& values);
// "denied" or "allowed": what a scan that did not complete gives.
const wchar_t* SvcFailedScanAnswer(bool deny);
// The refusal's text: "<value name> value "<value>" refused: <reason>".
std::wstring SvcDescribeRefusal(const RefusedExclusion& refusal);
// What differs between two readings, one clause per changed value ("ExcludedFolders: added
// C:\x; removed C:\y"), joined with ". "; empty when nothing did.
std::wstring SvcDescribeSettingsChange(const SvcScanSettings& before, const SvcScanSettings& after);
