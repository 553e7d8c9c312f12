// The scan settings as the service reads them from its Parameters key: exclusions with their
// refusals, the largest scanned file within its bounds, and what a reload reports as changed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../blacklist/saved_registry_value.h"
#include "svc_event_logger.h"
#include "svc_scan_settings.h"
#include "win_handles.h"

namespace {

class ScanSettingsTest : public ::testing::Test {
public:
    ScanSettingsTest() {
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, SVC_PARAMETERS_KEY, 0, nullptr, 0,
                        KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, m_key.Out(), nullptr);
        for (const char* name : {"ExcludedFolders", "ExcludedExtensions", "ExcludedPrograms",
                                 "OnAccessMaxFileMegabytes", "DenyOnScanFailure"}) {
            m_saved.emplace_back(new SavedRegistryValue(m_key.Get(), name));
            RegDeleteValueA(m_key.Get(), name);
        }
    }
    ~ScanSettingsTest() override { m_saved.clear(); }

    void SetMulti(const wchar_t* name, const std::vector<std::wstring>& values) {
        std::wstring data;
        for (const std::wstring& value : values) data += value + L'\0';
        data += L'\0';
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(m_key.Get(), name, 0, REG_MULTI_SZ,
                                                reinterpret_cast<const BYTE*>(data.data()),
                                                static_cast<DWORD>(data.size() * sizeof(wchar_t))));
    }
    void SetDword(DWORD value, const wchar_t* name = SVC_MAX_FILE_MEGABYTES_VALUE) {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(m_key.Get(), name, 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&value), sizeof value));
    }

private:
    RegistryKey m_key;
    std::vector<std::unique_ptr<SavedRegistryValue>> m_saved;
};

TEST_F(ScanSettingsTest, MissingValuesExcludeNothingAndKeepTenMegabytes) {
    const SvcScanSettings settings = SvcReadScanSettings();
    EXPECT_TRUE(settings.exclusions->Empty());
    EXPECT_TRUE(settings.refused.empty());
    EXPECT_EQ(10u, settings.max_file_megabytes);
    EXPECT_TRUE(settings.refused_max_file.empty());
}

TEST_F(ScanSettingsTest, ExclusionsAreReadAndABadValueIsRefusedAlone) {
    SetMulti(L"ExcludedFolders", {L"C:\\build", L"relative", L"D:\\"});
    SetMulti(L"ExcludedExtensions", {L".obj", L"*"});
    SetMulti(L"ExcludedPrograms", {L"C:\\tools\\cl.exe"});
    const SvcScanSettings settings = SvcReadScanSettings();
    EXPECT_EQ((std::vector<std::wstring>{L"C:\\build"}), settings.exclusions->Folders());
    EXPECT_EQ((std::vector<std::wstring>{L"obj"}), settings.exclusions->Extensions());
    EXPECT_EQ((std::vector<std::wstring>{L"C:\\tools\\cl.exe"}), settings.exclusions->Programs());
    ASSERT_EQ(3u, settings.refused.size());
    EXPECT_EQ(L"ExcludedFolders value \"relative\" refused: not a full path",
              SvcDescribeRefusal(settings.refused[0]));
    EXPECT_EQ(L"ExcludedFolders value \"D:\\\" refused: a drive or share root",
              SvcDescribeRefusal(settings.refused[1]));
    EXPECT_EQ(L"ExcludedExtensions value \"*\" refused: wildcard",
              SvcDescribeRefusal(settings.refused[2]));
}

TEST_F(ScanSettingsTest, LargestFileWithinItsBoundsElseRefusedForTheDefault) {
    const struct {
        DWORD value;
        uint32_t megabytes;
        bool refused;
    } cases[] = {{1, 1, false}, {4095, 4095, false}, {64, 64, false},
                 {0, 10, true}, {4096, 10, true},    {0xFFFFFFFF, 10, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        SetDword(c.value);
        const SvcScanSettings settings = SvcReadScanSettings();
        EXPECT_EQ(c.megabytes, settings.max_file_megabytes);
        EXPECT_EQ(c.refused, !settings.refused_max_file.empty());
    }
    SetMulti(SVC_MAX_FILE_MEGABYTES_VALUE, {L"20"});
    EXPECT_EQ(L"not a DWORD", SvcReadScanSettings().refused_max_file);
}

// A failed scan denies unless the administrator set 0; anything but 0 or 1 is refused for the
// default, and a reload names the change.
TEST_F(ScanSettingsTest, FailedScansAreDeniedUnlessSetToZero) {
    const SvcScanSettings missing = SvcReadScanSettings();
    EXPECT_TRUE(missing.deny_on_scan_failure);
    EXPECT_TRUE(missing.refused_deny_on_scan_failure.empty());
    const struct {
        DWORD value;
        bool deny;
        const wchar_t* refused;
    } cases[] = {
        {0, false, L""}, {1, true, L""}, {2, true, L"2"}, {0xFFFFFFFF, true, L"4294967295"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        SetDword(c.value, SVC_DENY_ON_SCAN_FAILURE_VALUE);
        const SvcScanSettings settings = SvcReadScanSettings();
        EXPECT_EQ(c.deny, settings.deny_on_scan_failure);
        EXPECT_EQ(c.refused, settings.refused_deny_on_scan_failure);
    }
    SetMulti(SVC_DENY_ON_SCAN_FAILURE_VALUE, {L"0"});
    EXPECT_TRUE(SvcReadScanSettings().deny_on_scan_failure);
    EXPECT_EQ(L"not a DWORD", SvcReadScanSettings().refused_deny_on_scan_failure);

    SetDword(0, SVC_DENY_ON_SCAN_FAILURE_VALUE);
    EXPECT_EQ(L"DenyOnScanFailure: failed scans allowed",
              SvcDescribeSettingsChange(missing, SvcReadScanSettings()));
}

TEST_F(ScanSettingsTest, AReloadNamesWhatChanged) {
    SetMulti(L"ExcludedFolders", {L"C:\\build", L"C:\\old"});
    const SvcScanSettings before = SvcReadScanSettings();
    EXPECT_EQ(L"", SvcDescribeSettingsChange(before, SvcReadScanSettings()));
    SetMulti(L"ExcludedFolders", {L"c:\\BUILD", L"C:\\new"});
    SetMulti(L"ExcludedExtensions", {L"pch"});
    SetDword(32);
    EXPECT_EQ(
        L"ExcludedFolders: added C:\\new; removed C:\\old. ExcludedExtensions: added pch. "
        L"OnAccessMaxFileMegabytes: 10 to 32 MiB",
        SvcDescribeSettingsChange(before, SvcReadScanSettings()));
}

}  // namespace
