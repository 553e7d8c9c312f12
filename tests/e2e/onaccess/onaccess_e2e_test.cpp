// The on-access path end to end: the real filter library and engine stand-ins loaded from the
// program's folder, accesses reported through the simulated driver's control pipe.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "black_list_manager.h"
#include "fltsim_client.h"
#include "mini_driver_interface.h"

namespace {

const char kFolder[] = "onaccess_e2e";

// Assembled here so that no file of the source tree carries the test signature itself.
std::string TestVirusText() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR" + "-STANDARD-ANTIVIRUS" +
           "-TEST-FILE!$H+H*";
}

std::string FullPath(const std::string& name) {
    std::string relative = std::string(kFolder) + "\\" + name;
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(relative.c_str(), MAX_PATH, full, nullptr);
    return std::string(full, length);
}

void WriteFile(const std::string& name, const std::string& content) {
    HANDLE file = CreateFileA(FullPath(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD written = 0;
    ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_EQ(content.size(), written);
}

bool Exists(const std::string& name) {
    return GetFileAttributesA(FullPath(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class OnAccessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A pipe of our own, so other tests of the simulated driver cannot meet this one.
        SetEnvironmentVariableW(L"QORFLT_SIM_PIPE", L"\\\\.\\pipe\\QorFltSim-onaccess-e2e");
        CreateDirectoryA(kFolder, nullptr);
        s_list = new BlackListManager();
        s_list->InitializeLock();
        s_connection = new MiniDriverInterface();
        s_connection->SetBlackList(s_list);
        s_start_result = s_connection->Start();
    }

    static void TearDownTestSuite() {
        s_connection->Stop();
        delete s_connection;
        delete s_list;
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((std::string(kFolder) + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                DeleteFileA((std::string(kFolder) + "\\" + found.cFileName).c_str());
            } while (FindNextFileA(search, &found));
            FindClose(search);
        }
        RemoveDirectoryA(kFolder);
    }

    void SetUp() override { ASSERT_EQ(0, s_start_result) << "Start of the filter connection"; }

    static qor_fltsim::AccessResult Access(const std::string& name) {
        qor_fltsim::FltSimClient client;
        qor_fltsim::AccessResult result;
        int code = client.ReportAccess(Wide(FullPath(name)), 0, L"", &result);
        EXPECT_EQ(qor_fltsim::kClientOk, code) << client.LastError();
        return result;
    }

    static BlackListManager* s_list;
    static MiniDriverInterface* s_connection;
    static int32_t s_start_result;
};

BlackListManager* OnAccessTest::s_list = nullptr;
MiniDriverInterface* OnAccessTest::s_connection = nullptr;
int32_t OnAccessTest::s_start_result = -1000;

TEST_F(OnAccessTest, CleanFileIsAllowed) {
    WriteFile("clean.txt", "nothing to see here\r\n");
    qor_fltsim::AccessResult result = Access("clean.txt");
    EXPECT_EQ(6, result.verdict);
    EXPECT_TRUE(result.allowed);
    EXPECT_EQ("scanned", result.how);
}

TEST_F(OnAccessTest, InfectedFileIsBlockedAndListed) {
    WriteFile("eicar.com", TestVirusText());
    qor_fltsim::AccessResult result = Access("eicar.com");
    EXPECT_EQ(2, result.verdict);
    EXPECT_FALSE(result.allowed);

    BlackListEntry entry;
    {
        BlackListLock lock(s_list);
        ASSERT_EQ(0, s_list->GetEntry(FullPath("eicar.com").c_str(), &entry));
    }
    EXPECT_FALSE(entry.m_released);
    EXPECT_EQ("EICAR-Test-File", entry.m_threat_name);
    ASSERT_EQ(14u, entry.m_detection_time.size());
    EXPECT_EQ(std::string::npos, entry.m_detection_time.find_first_not_of("0123456789"));
    EXPECT_NE("00000000000000", entry.m_detection_time);
}

TEST_F(OnAccessTest, CleanedFileStaysBlockedUntilReleased) {
    WriteFile("cleaned.com", TestVirusText());
    ASSERT_EQ(2, Access("cleaned.com").verdict);

    WriteFile("cleaned.com", "disinfected\r\n");
    ASSERT_EQ(0, s_connection->InvalidateCacheEntry(FullPath("cleaned.com").c_str()));
    qor_fltsim::AccessResult result = Access("cleaned.com");
    EXPECT_EQ(2, result.verdict);
    EXPECT_FALSE(result.allowed);
    EXPECT_EQ("scanned", result.how);
}

TEST_F(OnAccessTest, ReleasedInfectedFileIsAllowed) {
    WriteFile("released.com", TestVirusText());
    ASSERT_EQ(2, Access("released.com").verdict);
    {
        BlackListLock lock(s_list);
        ASSERT_EQ(0, s_list->ReleaseEntry(FullPath("released.com").c_str()));
    }
    // The driver still remembers the old verdict until it is told to forget it.
    EXPECT_EQ(2, Access("released.com").verdict);
    ASSERT_EQ(0, s_connection->InvalidateCacheEntry(FullPath("released.com").c_str()));
    qor_fltsim::AccessResult result = Access("released.com");
    EXPECT_EQ(1, result.verdict);
    EXPECT_TRUE(result.allowed);
    EXPECT_EQ("scanned", result.how);
}

TEST_F(OnAccessTest, ScanAndDeleteRemovesAListedFile) {
    WriteFile("delete_me.com", TestVirusText());
    ASSERT_EQ(2, Access("delete_me.com").verdict);
    EXPECT_EQ(0, s_connection->ScanAndDeleteFile(FullPath("delete_me.com").c_str()));
    EXPECT_FALSE(Exists("delete_me.com"));

    WriteFile("keep_me.txt", "clean\r\n");
    EXPECT_EQ(-3, s_connection->ScanAndDeleteFile(FullPath("keep_me.txt").c_str()));
    EXPECT_TRUE(Exists("keep_me.txt"));
}

TEST_F(OnAccessTest, FiveParallelAccessesAllGetTheirVerdicts) {
    for (int round = 0; round < 4; ++round) {
        std::vector<std::string> names;
        for (int i = 0; i < 5; ++i) {
            bool infected = (i + round) % 2 == 0;
            names.push_back("parallel_" + std::to_string(round) + "_" + std::to_string(i) +
                            (infected ? ".com" : ".txt"));
            WriteFile(names.back(), infected ? TestVirusText() : "clean " + names.back());
        }
        qor_fltsim::AccessResult results[5];
        std::vector<std::thread> accessors;
        for (int i = 0; i < 5; ++i)
            accessors.emplace_back([&, i] { results[i] = Access(names[i]); });
        for (std::thread& accessor : accessors) accessor.join();
        for (int i = 0; i < 5; ++i) {
            bool infected = (i + round) % 2 == 0;
            EXPECT_EQ(infected ? 2 : 6, results[i].verdict) << names[i];
            EXPECT_EQ("scanned", results[i].how) << names[i];
        }
    }
}

// Runs last: it restarts the connection under the other tests' feet.
TEST_F(OnAccessTest, ScannerStopRestartsTheConnection) {
    qor_fltsim::FltSimClient client;
    int32_t result = 0;
    ASSERT_EQ(qor_fltsim::kClientOk, client.RaiseScannerStop(0, &result)) << client.LastError();
    EXPECT_EQ(TRUE, result);

    // The restart runs on the library's own thread; wait until scans are answered again.
    WriteFile("after_restart.txt", "clean\r\n");
    qor_fltsim::AccessResult clean;
    for (int waited = 0; waited < 15000; waited += 100) {
        clean = Access("after_restart.txt");
        if (clean.how == "scanned") break;
        Sleep(100);
    }
    EXPECT_EQ(6, clean.verdict);
    EXPECT_TRUE(s_connection->IsStarted());

    WriteFile("after_restart.com", TestVirusText());
    EXPECT_EQ(2, Access("after_restart.com").verdict);
}

}  // namespace
