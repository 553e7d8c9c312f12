// The scan settings as the service reads them from its Parameters key: exclusions with their
// refusals, the largest scanned file within its bounds, and what a reload reports as changed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../blacklist/saved_registry_value.h"
#include "eventlog/svc_event_logger.h"
#include "host/svc_scan_settings.h"
#include "win_handles.h"

namespace {

// The setting values of both keys, each put back as it was at the end.
class ScanSettingsTest : public ::testing::Test {
public:
    // Clears the five setting values in both keys, so a test starts from missing values whatever
    // the machine had configured. The process needs the right to write under HKEY_LOCAL_MACHINE. A
    // new setting has to be added to this list of names, or a value already on the machine would
    // leak into the expectations below.
    ScanSettingsTest() {
        for (int i = 0; i < 2; ++i) {
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, i == 0 ? SVC_PARAMETERS_KEY : SVC_POLICY_KEY, 0,
                            nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, m_keys[i].Out(),
                            nullptr);
            for (const char* name : {"ExcludedFolders", "ExcludedExtensions", "ExcludedPrograms",
                                     "OnAccessMaxFileMegabytes", "DenyOnScanFailure"}) {
                // Saved before the delete on the next line, while the old value is still there to
                // be read.
                m_saved.emplace_back(new SavedRegistryValue(m_keys[i].Get(), name));
                RegDeleteValueA(m_keys[i].Get(), name);
            }
        }
    }
    // The savers were given raw handles owned by m_keys, so they are destroyed here, while both
    // keys are still open. This keeps the order right even if the two members are ever declared
    // the other way round.
    ~ScanSettingsTest() override { m_saved.clear(); }

    // Builds the REG_MULTI_SZ layout by hand: a null after each string and one more to end the
    // list. {L"ab", L"c"} becomes ab, null, c, null, null: 6 characters, 12 bytes. An empty string
    // inside the list would look like its end.
    void SetMulti(const wchar_t* name, const std::vector<std::wstring>& values,
                  SvcSettingSource source = SVC_SOURCE_LOCAL) {
        std::wstring data;
        for (const std::wstring& value : values) data += value + L'\0';
        data += L'\0';
        // The size is in bytes and takes in the terminators, because they were appended as
        // ordinary characters. A failed ASSERT leaves this helper alone; the calling test goes on.
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(Key(source), name, 0, REG_MULTI_SZ,
                                                reinterpret_cast<const BYTE*>(data.data()),
                                                static_cast<DWORD>(data.size() * sizeof(wchar_t))));
    }
    // The value comes first so that the name can default to the largest file setting; other DWORD
    // settings pass their name.
    void SetDword(DWORD value, const wchar_t* name = SVC_MAX_FILE_MEGABYTES_VALUE,
                  SvcSettingSource source = SVC_SOURCE_LOCAL) {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(Key(source), name, 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&value), sizeof value));
    }
    // Writes a REG_SZ, a type the reader refuses for the settings tested here. The size counts the
    // final null: L"pch" is 4 characters, 8 bytes.
    void SetText(const wchar_t* name, const wchar_t* text, SvcSettingSource source) {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(Key(source), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                 static_cast<DWORD>((wcslen(text) + 1) * 2)));
    }

private:
    // Any source but SVC_SOURCE_POLICY lands in the local key. The indexes must match the order in
    // which the constructor opens the keys.
    HKEY Key(SvcSettingSource source) { return m_keys[source == SVC_SOURCE_POLICY ? 1 : 0].Get(); }

    RegistryKey m_keys[2];
    std::vector<std::unique_ptr<SavedRegistryValue>> m_saved;
};

// Keeps the order of the refusals, so the tests that compare whole lists pin down the order of
// reporting as well as the wording.
std::vector<std::wstring> Described(const SvcScanSettings& settings) {
    std::vector<std::wstring> texts;
    for (const SvcSettingRefusal& refusal : settings.refused)
        texts.push_back(SvcDescribeRefusal(refusal));
    return texts;
}

TEST_F(ScanSettingsTest, MissingValuesExcludeNothingAndKeepTenMegabytes) {
    const SvcScanSettings settings = SvcReadScanSettings();
    EXPECT_TRUE(settings.exclusions->Empty());
    EXPECT_TRUE(settings.refused.empty());
    EXPECT_EQ(10u, settings.max_file_megabytes);
    EXPECT_EQ(SVC_SOURCE_DEFAULT, settings.max_file_source);
    EXPECT_EQ(SVC_SOURCE_DEFAULT, settings.exclusion_sources[EXCLUDED_FOLDER]);
}

TEST_F(ScanSettingsTest, ExclusionsAreReadAndABadValueIsRefusedAlone) {
    // In a local list a bad item is dropped by itself: C:\build survives although its two
    // neighbours are refused.
    SetMulti(L"ExcludedFolders", {L"C:\\build", L"relative", L"D:\\"});
    SetMulti(L"ExcludedExtensions", {L".obj", L"*"});
    SetMulti(L"ExcludedPrograms", {L"C:\\tools\\cl.exe"});
    const SvcScanSettings settings = SvcReadScanSettings();
    EXPECT_EQ((std::vector<std::wstring>{L"C:\\build"}), settings.exclusions->Folders());
    // The leading dot is gone: .obj is kept as obj.
    EXPECT_EQ((std::vector<std::wstring>{L"obj"}), settings.exclusions->Extensions());
    EXPECT_EQ((std::vector<std::wstring>{L"C:\\tools\\cl.exe"}), settings.exclusions->Programs());
    EXPECT_EQ(
        (std::vector<std::wstring>{L"ExcludedFolders value \"relative\" refused: not a full path",
                                   L"ExcludedFolders value \"D:\\\" refused: a drive or share root",
                                   L"ExcludedExtensions value \"*\" refused: wildcard"}),
        Described(settings));
    EXPECT_EQ(SVC_SOURCE_LOCAL, settings.exclusion_sources[EXCLUDED_FOLDER]);
}

// Tries both ends of the range, 1 and 4095, and the values just outside, 0 and 4096. 0xFFFFFFFF
// would be -1 if read as signed and so slip under an upper bound check. A refused number falls
// back to 10 and is not clamped to the nearest bound.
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
        EXPECT_EQ(c.refused, !settings.refused.empty());
        EXPECT_EQ(c.refused ? SVC_SOURCE_DEFAULT : SVC_SOURCE_LOCAL, settings.max_file_source);
    }
    SetDword(0);
    EXPECT_EQ(std::vector<std::wstring>{L"OnAccessMaxFileMegabytes value \"0\" refused: not 1 "
                                        L"to 4095; the default applies"},
              Described(SvcReadScanSettings()));
    // Replaces the DWORD with a list under the same name. With the wrong type there is no number
    // to quote, so the refusal shows an empty value.
    SetMulti(SVC_MAX_FILE_MEGABYTES_VALUE, {L"20"});
    EXPECT_EQ(std::vector<std::wstring>{L"OnAccessMaxFileMegabytes value \"\" refused: not a "
                                        L"DWORD; the default applies"},
              Described(SvcReadScanSettings()));
}

// A failed scan denies unless the administrator set 0; anything but 0 or 1 is refused for the
// default, and a reload names the change.
TEST_F(ScanSettingsTest, FailedScansAreDeniedUnlessSetToZero) {
    // Also the baseline for the change text at the end, so it has to be read before any value is
    // set.
    const SvcScanSettings missing = SvcReadScanSettings();
    EXPECT_TRUE(missing.deny_on_scan_failure);
    EXPECT_TRUE(missing.refused.empty());
    const struct {
        DWORD value;
        bool deny;
        const wchar_t* refused;
    } cases[] = {
        {0, false, L""}, {1, true, L""}, {2, true, L"2"}, {0xFFFFFFFF, true, L"4294967295"}};
    // An empty refused text in the table means that no refusal is expected. 0xFFFFFFFF is quoted
    // as unsigned, 4294967295.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        SetDword(c.value, SVC_DENY_ON_SCAN_FAILURE_VALUE);
        const SvcScanSettings settings = SvcReadScanSettings();
        EXPECT_EQ(c.deny, settings.deny_on_scan_failure);
        EXPECT_EQ(c.refused, settings.refused.empty() ? L"" : settings.refused[0].value);
    }
    // A 0 stored under the wrong type does not switch denying off.
    SetMulti(SVC_DENY_ON_SCAN_FAILURE_VALUE, {L"0"});
    EXPECT_TRUE(SvcReadScanSettings().deny_on_scan_failure);
    EXPECT_EQ(1u, SvcReadScanSettings().refused.size());

    SetDword(0, SVC_DENY_ON_SCAN_FAILURE_VALUE);
    EXPECT_EQ(L"DenyOnScanFailure: failed scans allowed",
              SvcDescribeSettingsChange(missing, SvcReadScanSettings()));
}

TEST_F(ScanSettingsTest, AReloadNamesWhatChanged) {
    SetMulti(L"ExcludedFolders", {L"C:\\build", L"C:\\old"});
    const SvcScanSettings before = SvcReadScanSettings();
    // Two reads of the same registry content have to compare as equal, or a reload would report
    // changes that never happened.
    EXPECT_EQ(L"", SvcDescribeSettingsChange(before, SvcReadScanSettings()));
    // C:\build returns in other letter case and must not be reported; just the new and the old
    // folder differ. The 10 in the expected text is the default, since no size was set before the
    // first read.
    SetMulti(L"ExcludedFolders", {L"c:\\BUILD", L"C:\\new"});
    SetMulti(L"ExcludedExtensions", {L"pch"});
    SetDword(32);
    EXPECT_EQ(
        L"ExcludedFolders: added C:\\new; removed C:\\old. ExcludedExtensions: added pch. "
        L"OnAccessMaxFileMegabytes: 10 to 32 MiB",
        SvcDescribeSettingsChange(before, SvcReadScanSettings()));
}

// Each policy value outranks its local one; a refused policy value (a bad item of a list, a
// DWORD out of bounds, another type) is reported and leaves the local value or the default in
// force, never a part of itself.
TEST_F(ScanSettingsTest, PolicyOutranksLocalAndARefusedPolicyValueLeavesTheNextInForce) {
    // Covers the combinations: folders and both DWORDs in both keys, extensions in the local key
    // alone, programs in the policy key alone.
    SetMulti(L"ExcludedFolders", {L"C:\\local"});
    SetMulti(L"ExcludedFolders", {L"C:\\policy", L"D:\\policy"}, SVC_SOURCE_POLICY);
    SetMulti(L"ExcludedExtensions", {L"obj"});
    SetMulti(L"ExcludedPrograms", {L"C:\\tools\\cl.exe"}, SVC_SOURCE_POLICY);
    SetDword(20);
    SetDword(30, SVC_MAX_FILE_MEGABYTES_VALUE, SVC_SOURCE_POLICY);
    SetDword(0, SVC_DENY_ON_SCAN_FAILURE_VALUE, SVC_SOURCE_POLICY);
    // Local 1 equals the default, so a false result below can come from nowhere but the policy's
    // 0.
    SetDword(1, SVC_DENY_ON_SCAN_FAILURE_VALUE);
    SvcScanSettings settings = SvcReadScanSettings();
    // The policy list replaces the local one and is not merged with it: C:\local is absent.
    EXPECT_EQ((std::vector<std::wstring>{L"C:\\policy", L"D:\\policy"}),
              settings.exclusions->Folders());
    EXPECT_EQ(std::vector<std::wstring>{L"obj"}, settings.exclusions->Extensions());
    EXPECT_EQ(std::vector<std::wstring>{L"C:\\tools\\cl.exe"}, settings.exclusions->Programs());
    EXPECT_EQ(30u, settings.max_file_megabytes);
    EXPECT_FALSE(settings.deny_on_scan_failure);
    const SvcSettingSource* from = settings.exclusion_sources;
    // Order of the sources: folders, extensions, programs, largest file, denying on failure.
    EXPECT_EQ((std::vector<SvcSettingSource>{SVC_SOURCE_POLICY, SVC_SOURCE_LOCAL, SVC_SOURCE_POLICY,
                                             SVC_SOURCE_POLICY, SVC_SOURCE_POLICY}),
              (std::vector<SvcSettingSource>{from[0], from[1], from[2], settings.max_file_source,
                                             settings.deny_on_scan_failure_source}));
    EXPECT_TRUE(settings.refused.empty());

    // One bad item discards the whole policy list, unlike a local list: C:\policy is valid, yet
    // C:\local applies.
    SetMulti(L"ExcludedFolders", {L"C:\\policy", L"relative"}, SVC_SOURCE_POLICY);
    SetText(L"ExcludedExtensions", L"pch", SVC_SOURCE_POLICY);
    // No local program list exists, so this refusal falls through to the default, an empty list.
    SetMulti(L"ExcludedPrograms", {L"*"}, SVC_SOURCE_POLICY);
    SetDword(4096, SVC_MAX_FILE_MEGABYTES_VALUE, SVC_SOURCE_POLICY);
    SetText(SVC_DENY_ON_SCAN_FAILURE_VALUE, L"0", SVC_SOURCE_POLICY);
    settings = SvcReadScanSettings();
    EXPECT_EQ(std::vector<std::wstring>{L"C:\\local"}, settings.exclusions->Folders());
    EXPECT_EQ(std::vector<std::wstring>{L"obj"}, settings.exclusions->Extensions());
    EXPECT_TRUE(settings.exclusions->Programs().empty());
    // 20 is the local value; a fall straight to the default would give 10.
    EXPECT_EQ(20u, settings.max_file_megabytes);
    EXPECT_TRUE(settings.deny_on_scan_failure);
    from = settings.exclusion_sources;
    // Denying is on by the local value and by the default alike, so the source is what shows that
    // the local 1 was used.
    EXPECT_EQ((std::vector<SvcSettingSource>{SVC_SOURCE_LOCAL, SVC_SOURCE_LOCAL, SVC_SOURCE_DEFAULT,
                                             SVC_SOURCE_LOCAL, SVC_SOURCE_LOCAL}),
              (std::vector<SvcSettingSource>{from[0], from[1], from[2], settings.max_file_source,
                                             settings.deny_on_scan_failure_source}));
    // The end of each text names what took over, the local value or, for programs, the default.
    EXPECT_EQ((std::vector<std::wstring>{
                  L"Policy ExcludedFolders value \"relative\" refused: not a full path; the "
                  L"local value applies",
                  L"Policy ExcludedExtensions value \"\" refused: not a REG_MULTI_SZ; the "
                  L"local value applies",
                  L"Policy ExcludedPrograms value \"*\" refused: wildcard; the default applies",
                  L"Policy OnAccessMaxFileMegabytes value \"4096\" refused: not 1 to 4095; the "
                  L"local value applies",
                  L"Policy DenyOnScanFailure value \"\" refused: not a DWORD; the local value "
                  L"applies"}),
              Described(settings));
}

// Published in force and compared with the registry by qorctl: lists that differ must never
// give one text, or a pending reload goes unseen.
TEST(SettingsInForceText, DifferentListsNeverGiveOneText) {
    // Fills the exclusions directly, without the registry, so the text is tested apart from the
    // reader and its refusals.
    const auto text = [](std::vector<std::wstring> folders, std::vector<std::wstring> extensions) {
        SvcScanSettings settings;
        auto exclusions = std::make_shared<ScanExclusions>(&SvcSameTextIgnoringCase);
        for (const std::wstring& folder : folders)
            exclusions->Add(EXCLUDED_FOLDER, folder, nullptr);
        for (const std::wstring& extension : extensions)
            exclusions->Add(EXCLUDED_EXTENSION, extension, nullptr);
        settings.exclusions = exclusions;
        return SvcSettingsInForceText(settings);
    };
    EXPECT_NE(text({}, {}), text({}, {L"none"})) << "an empty list and the word none";
    // Joined plainly with a semicolon and a space, both lists would read C:\a; C:\b.
    EXPECT_NE(text({L"C:\\a; C:\\b"}, {}), text({L"C:\\a", L"C:\\b"}, {}))
        << "one folder whose name holds the separator and two folders";
    // The opposite duty: equal lists in separate objects give equal text, or a reload would seem
    // pending for good.
    EXPECT_EQ(text({L"C:\\a"}, {L"obj"}), text({L"C:\\a"}, {L"obj"}));
}

}  // namespace
