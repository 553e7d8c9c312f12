#pragma once
// Every setting the service reads from the registry, with its type and bounds: the one list that
// the readers take their names and bounds from and that the policy template is checked against.
// The cipher key and IV are not among them: they are one machine's secrets, never set by policy.
// Needs no Windows API.
#include <cstdint>

enum SvcSettingType { SVC_SETTING_DWORD, SVC_SETTING_MULTI_STRING };

struct SvcSettingSpec {
    const wchar_t* name;
    SvcSettingType type;
    // A DWORD: the values accepted. A list: 0, and the longest item in characters.
    uint32_t minimum;
    uint32_t maximum;
    // A DWORD's value when it is missing or refused; a list is then empty.
    uint32_t default_value;
    // A DWORD out of bounds is brought into them (true) or refused (false).
    bool clamped;
};

constexpr SvcSettingSpec SVC_EXCLUDED_FOLDERS_SETTING = {
    L"ExcludedFolders", SVC_SETTING_MULTI_STRING, 0, 1024, 0, false};
constexpr SvcSettingSpec SVC_EXCLUDED_EXTENSIONS_SETTING = {
    L"ExcludedExtensions", SVC_SETTING_MULTI_STRING, 0, 32, 0, false};
constexpr SvcSettingSpec SVC_EXCLUDED_PROGRAMS_SETTING = {
    L"ExcludedPrograms", SVC_SETTING_MULTI_STRING, 0, 1024, 0, false};
// The size in bytes is kept in 32 bits.
constexpr SvcSettingSpec SVC_MAX_FILE_MEGABYTES_SETTING = {
    L"OnAccessMaxFileMegabytes", SVC_SETTING_DWORD, 1, 4095, 10, false};
constexpr SvcSettingSpec SVC_DENY_ON_SCAN_FAILURE_SETTING = {
    L"DenyOnScanFailure", SVC_SETTING_DWORD, 0, 1, 1, false};
constexpr SvcSettingSpec SVC_DETECTION_EVENTS_SETTING = {
    L"DetectionEventsPerMinute", SVC_SETTING_DWORD, 1, 10000, 60, false};
constexpr SvcSettingSpec SVC_OVERFLOW_ARCHIVES_SETTING = {
    L"OverflowArchives", SVC_SETTING_DWORD, 1, 1000, 1000, true};
constexpr SvcSettingSpec SVC_OVERFLOW_ARCHIVE_MEGABYTES_SETTING = {
    L"OverflowArchiveMegabytes", SVC_SETTING_DWORD, 1, 65536, 64, true};

constexpr const SvcSettingSpec* SVC_SETTINGS[] = {
    &SVC_EXCLUDED_FOLDERS_SETTING,       &SVC_EXCLUDED_EXTENSIONS_SETTING,
    &SVC_EXCLUDED_PROGRAMS_SETTING,      &SVC_MAX_FILE_MEGABYTES_SETTING,
    &SVC_DENY_ON_SCAN_FAILURE_SETTING,   &SVC_DETECTION_EVENTS_SETTING,
    &SVC_OVERFLOW_ARCHIVES_SETTING,      &SVC_OVERFLOW_ARCHIVE_MEGABYTES_SETTING};
