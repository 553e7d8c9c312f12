// The administrator's scan settings at the filter connection: excluded accesses are answered
// without a scan but never past a blocked entry, the programs follow the suite's own, and the
// largest scanned file is the setting's.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "blacklist/black_list_manager.h"
#include "fake_qorflt.h"
#include "fake_scan_engine.h"
#include "filter/mini_driver_interface.h"
#include "filter/on_access_settings.h"
#include "host/svc_scan_settings.h"

namespace {

class OnAccessSettingsTest : public ::testing::Test {
public:
    OnAccessSettingsTest() {
        list.InitializeLock();
        connection.SetBlackList(&list);
        auto exclusions = std::make_shared<ScanExclusions>(&SvcSameTextIgnoringCase);
        exclusions->Add(EXCLUDED_FOLDER, L"C:\\build", nullptr);
        exclusions->Add(EXCLUDED_EXTENSION, L"obj", nullptr);
        exclusions->Add(EXCLUDED_PROGRAM, L"C:\\tools\\cl.exe", nullptr);
        SetOnAccessExclusions(exclusions);
    }
    ~OnAccessSettingsTest() override {
        connection.Stop();
        SetOnAccessExclusions(nullptr);
        SetOnAccessMaxFileBytes(ON_ACCESS_DEFAULT_MAX_FILE_BYTES);
    }

    int32_t Request(const wchar_t* path) {
        auto scan_request = flt.Registered<QORFLT_SCAN_REQUEST_CALLBACK>(QORFLT_CB_SCAN_REQUEST);
        void* cell = reinterpret_cast<void*>(0x10);
        testing::internal::CaptureStdout();
        int32_t verdict = scan_request(0, 0, path, &cell, 0, 0, 0, 0, 0, 0, 0, 0, 0, &connection);
        testing::internal::GetCapturedStdout();
        return verdict;
    }

    FakeQorFlt& flt = FakeQorFlt::Get();
    FakeScanEngine& scan = FakeScanEngine::Get();
    FakeQorFltScope flt_scope;
    FakeScanEngineScope scan_scope;
    BlackListManager list;
    MiniDriverInterface connection;
};

TEST_F(OnAccessSettingsTest, ExcludedAccessIsNotScannedButABlockedEntryIsStillDenied) {
    ASSERT_EQ(0, connection.Start());
    ASSERT_EQ(0, list.AddEntry("C:\\build\\blocked.exe", "T.Blocked"));
    // Every scan finds something: a scanned access is denied with 2, an excluded one is not.
    scan.scan_status = SCAN_STATUS_PATTERN_MATCH;
    scan.threat_name = L"T.Found";
    const struct {
        const wchar_t* path;
        int32_t verdict;
        bool scanned;
    } cases[] = {
        {L"C:\\BUILD\\tool.exe", 6, false},         {L"C:\\src\\a.OBJ", 6, false},
        {L"C:\\build\\blocked.exe", 2, false},      {L"C:\\build2\\tool.exe", 2, true},
        {L"C:\\build\\..\\src\\tool.exe", 2, true},
    };
    for (const auto& c : cases) {
        const std::wstring path = c.path;
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        const size_t scans = scan.scans.size();
        const size_t invalidated = flt.invalidated.size();
        EXPECT_EQ(c.verdict, Request(c.path));
        EXPECT_EQ(c.scanned, scan.scans.size() > scans);
        // The library keeps no answer given without a scan: a reload that ends the exclusion
        // reaches the next access.
        if (!c.scanned) {
            ASSERT_EQ(invalidated + 1, flt.invalidated.size());
            EXPECT_EQ(path, flt.invalidated.back());
        }
    }
}

TEST_F(OnAccessSettingsTest, StartHandsOverTheProgramsAfterTheSuitesAndTheLargestFile) {
    SetOnAccessMaxFileBytes(25u * 1024 * 1024);
    ASSERT_EQ(0, connection.Start());
    ASSERT_EQ(11u, flt.varlen_values.size());
    EXPECT_EQ(std::wstring(L"\x01") + L"C:\\tools\\cl.exe", flt.varlen_values[10]);
    // The service applies the limit itself, after the list: the library hands over every file.
    EXPECT_EQ(ON_ACCESS_LIBRARY_MAX_SCAN_SIZE, flt.options[QORFLT_OPT_MAX_SCAN_SIZE]);
}

// The program is then scanned like any other; the machine is not left unprotected for it.
TEST_F(OnAccessSettingsTest, AProgramTheLibraryRefusesLeavesTheStartAlone) {
    flt.refused_varlen_call = 12;  // the administrator's, after the suite's eleven
    EXPECT_EQ(0, connection.Start());
    EXPECT_TRUE(connection.IsStarted());
}

}  // namespace
