// The on-access path end to end: the real filter library and engine stand-ins loaded from the
// program's folder, accesses reported through the simulated driver's control pipe.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "blacklist/black_list_manager.h"
#include "fltsim_client.h"
#include "filter/mini_driver_interface.h"
#include "filter/on_access_settings.h"
#include "pipe/pipe_commands.h"
#include "recorded_events.h"
#include "engine/scan_engine_loader.h"
#include "eventlog/svc_event_log.h"

namespace {

// The session's working folder, with a copy of the engine's database of its own (a test takes
// it away for a while), and the files the accesses are made to.
const char kFolder[] = "onaccess_e2e";
const char kDatabase[] = "qorscan.db";
const char kFaultMarker[] = "QOR-SIM-ENGINE-FAULT";

// Assembled here so that no file of the source tree carries the test signature itself.
std::string TestVirusText() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR" + "-STANDARD-ANTIVIRUS" +
           "-TEST-FILE!$H+H*";
}

// Resolves against the current directory, which the suite sets to its working folder. The result
// is also the form in which the black list is asked about a file.
std::string FullPath(const std::string& name) {
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(name.c_str(), MAX_PATH, full, nullptr);
    return std::string(full, length);
}

std::wstring WideFullPath(const std::wstring& name) {
    wchar_t full[MAX_PATH];
    DWORD length = GetFullPathNameW(name.c_str(), MAX_PATH, full, nullptr);
    return std::wstring(full, length);
}

// Cuts at the last backslash and drops it, so callers put one in front of the program name.
std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

// CREATE_ALWAYS replaces the content of an existing file, which lets a test turn an infected file
// into a clean one under the same path. A failed assertion here returns from this helper only; the
// calling test goes on.
void WriteWideNamedFile(const std::wstring& name, const std::string& content) {
    HANDLE file = CreateFileW(WideFullPath(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD written = 0;
    ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    // Checked after the handle is closed, since a failed assertion returns at once and would leave
    // the file open without sharing.
    ASSERT_EQ(content.size(), written);
}

// Widens char by char, which suits ASCII names only; other names go through WriteWideNamedFile.
// The Win32 function of the same name is reached as ::WriteFile.
void WriteFile(const std::string& name, const std::string& content) {
    WriteWideNamedFile(std::wstring(name.begin(), name.end()), content);
}

bool Exists(const std::string& name) {
    return GetFileAttributesA(FullPath(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A test-only setting of a stand-in, for one test.
class ScopedSetting {
public:
    // Keeps the name pointer for the destructor, so the name must outlive the object, as a literal
    // does. The value is copied into the environment and may be a temporary.
    ScopedSetting(const wchar_t* name, const wchar_t* value) : m_name(name) {
        SetEnvironmentVariableW(name, value);
    }
    // Removes the variable instead of restoring an earlier value, so two settings of one name must
    // not be nested.
    ~ScopedSetting() { SetEnvironmentVariableW(m_name, nullptr); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    const wchar_t* m_name;
};

class OnAccessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A pipe of our own, so other tests of the simulated driver cannot meet this one.
        SetEnvironmentVariableW(L"QORFLT_SIM_PIPE", L"\\\\.\\pipe\\QorFltSim-onaccess-e2e");
        CreateDirectoryA(kFolder, nullptr);
        // Both paths are relative to the starting directory, so the copy has to be made before the
        // current directory changes. FALSE lets it overwrite a copy left by an earlier run.
        CopyFileA(kDatabase, (std::string(kFolder) + "\\" + kDatabase).c_str(), FALSE);
        SetCurrentDirectoryA(kFolder);
        s_list = new BlackListManager();
        s_list->InitializeLock();
        s_connection = new MiniDriverInterface();
        // The connection works on this same list, which the tests also read and change directly
        // under BlackListLock.
        s_connection->SetBlackList(s_list);
        // Kept instead of asserted here, so that SetUp can fail each test with the reason.
        s_start_result = s_connection->Start();
    }

    static void TearDownTestSuite() {
        // The connection is stopped and deleted before the list it was given.
        s_connection->Stop();
        delete s_connection;
        delete s_list;
        WIN32_FIND_DATAW found;
        // RemoveDirectoryA needs an empty folder. The search is wide because some tests create
        // names that the ANSI functions cannot express; the "." and ".." entries are found too,
        // and DeleteFileW simply fails on them.
        HANDLE search = FindFirstFileW(L"*", &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                DeleteFileW(found.cFileName);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        // Windows does not remove a folder that is the current directory of a process, so it is
        // left first.
        SetCurrentDirectoryA("..");
        RemoveDirectoryA(kFolder);
    }

    // A fatal failure in SetUp keeps the test body from running on a connection that never
    // started.
    void SetUp() override { ASSERT_EQ(0, s_start_result) << "Start of the filter connection"; }

    static qor_fltsim::AccessResult Access(const std::string& name,
                                           const std::wstring& process = L"") {
        return AccessWide(Wide(name), process);
    }

    // The simulated driver answers a callback that never returns after 120 s, so an access
    // without a reply in 150 s hangs before the service: the test fails with what still answers
    // instead of running into the ctest timeout.
    static qor_fltsim::AccessResult AccessWide(const std::wstring& name,
                                               const std::wstring& process = L"") {
        struct Reply {
            int code = -1;
            qor_fltsim::AccessResult result;
            std::string error;
        };
        const std::wstring path = WideFullPath(name);
        std::shared_ptr<Reply> reply;
        if (!WithinSeconds<Reply>(150, &reply, [path, process](Reply* out) {
                qor_fltsim::FltSimClient client;
                out->code = client.ReportAccess(path, 0, process, &out->result);
                out->error = client.LastError();
            })) {
            ADD_FAILURE() << "no reply to the access in 150 s; " << WhatStillAnswers();
            qor_fltsim::AccessResult none;
            none.verdict = -1;
            return none;
        }
        EXPECT_EQ(qor_fltsim::kClientOk, reply->code) << reply->error;
        return reply->result;
    }

    // Runs work on a thread of its own; false when it has not ended after the given time (the
    // thread is left behind, holding only what it shares with *out).
    template <typename Result, typename Work>
    static bool WithinSeconds(int seconds, std::shared_ptr<Result>* out, Work work) {
        struct Shared {
            std::mutex mutex;
            std::condition_variable ended;
            bool done = false;
            std::shared_ptr<Result> result = std::make_shared<Result>();
        };
        auto shared = std::make_shared<Shared>();
        std::thread([shared, work] {
            work(shared->result.get());
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->done = true;
            shared->ended.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lock(shared->mutex);
        if (!shared->ended.wait_for(lock, std::chrono::seconds(seconds),
                                    [&] { return shared->done; }))
            return false;
        *out = shared->result;
        return true;
    }

    static std::string WhatStillAnswers() {
        int engines = 0;
        for (int slot = 0; slot < MiniDriverInterface::kEngineSlots; ++slot)
            engines += s_connection->Engines().EngineIn(slot) != nullptr;
        std::shared_ptr<int> cancel;
        const bool pipe_answers = WithinSeconds<int>(10, &cancel, [](int* code) {
            int32_t value = 0;
            *code = qor_fltsim::FltSimClient().RaiseCancel(0, &value);
        });
        return std::string("connection ") + (s_connection->IsStarted() ? "started" : "stopped") +
               ", " + std::to_string(engines) + " engines, the driver's control pipe " +
               (pipe_answers ? "answered a cancel (" + std::to_string(*cancel) + ")"
                             : "did not answer a cancel in 10 s");
    }

    // The reply text of one command-pipe request.
    static std::string Command(const std::string& request) {
        OasvcMiniDriverCommands commands(s_connection);
        OasvcCommandHandler handler(s_list, &commands);
        OasvcReply reply;
        if (handler.DispatchRequest(request.c_str(), &reply) != 0) return "%@1";
        return std::string(reply.Text());
    }

    static int32_t RaiseScannerStop(uint32_t flags) {
        qor_fltsim::FltSimClient client;
        // Starts at a value other than TRUE, so a request that got no answer cannot pass for an
        // accepted one.
        int32_t result = -1;
        EXPECT_EQ(qor_fltsim::kClientOk, client.RaiseScannerStop(flags, &result))
            << client.LastError();
        return result;
    }

    // Leaves the connection started with its engines, whatever a test did to it.
    static void StartAgain() {
        s_connection->Stop();
        ASSERT_EQ(0, s_connection->Start());
    }

    // True for a blocked entry as well as a released one. Both lookups run under one lock, so an
    // entry cannot change from one state to the other between them and be missed.
    static bool Listed(const std::string& path) {
        BlackListLock lock(s_list);
        return s_list->LookupBlocked(path.c_str()) == 0 ||
               s_list->LookupReleased(path.c_str()) == 0;
    }

    static BlackListManager* s_list;
    static MiniDriverInterface* s_connection;
    static int32_t s_start_result;
};

BlackListManager* OnAccessTest::s_list = nullptr;
MiniDriverInterface* OnAccessTest::s_connection = nullptr;
// Anything but 0 makes SetUp fail, so the tests do not run if Start was never reached.
int32_t OnAccessTest::s_start_result = -1000;

TEST_F(OnAccessTest, CleanFileIsAllowed) {
    WriteFile("clean.txt", "nothing to see here\r\n");
    qor_fltsim::AccessResult result = Access("clean.txt");
    // In these tests 6 is the answer when nothing is found and the path is not listed, 2 denies a
    // listed file, and 1 allows a released one. A 6 can also come from a scan that had no engine,
    // so it does not prove that one ran.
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
        // The scan itself must have made this entry, as nothing in the test adds one by hand.
        ASSERT_EQ(0, s_list->GetEntry(FullPath("eicar.com").c_str(), &entry));
    }
    EXPECT_FALSE(entry.m_released);
    EXPECT_EQ("EICAR-Test-File", entry.m_threat_name);
    ASSERT_EQ(14u, entry.m_detection_time.size());
    EXPECT_EQ(std::string::npos, entry.m_detection_time.find_first_not_of("0123456789"));
    // Fourteen zeros would pass both the length and the digit check above.
    EXPECT_NE("00000000000000", entry.m_detection_time);
}

TEST_F(OnAccessTest, CleanedFileStaysBlockedUntilReleased) {
    WriteFile("cleaned.com", TestVirusText());
    ASSERT_EQ(2, Access("cleaned.com").verdict);

    WriteFile("cleaned.com", "disinfected\r\n");
    // Without this the driver could answer from its cache, and the next access would not show what
    // the service decides about the changed file.
    ASSERT_EQ(0, s_connection->InvalidateCacheEntry(FullPath("cleaned.com").c_str()));
    qor_fltsim::AccessResult result = Access("cleaned.com");
    // The content is clean by now, so the 2 can only come from the list entry made by the first
    // access.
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
    // This file is clean and was never listed, so the call must refuse and leave it on disk.
    EXPECT_EQ(-3, s_connection->ScanAndDeleteFile(FullPath("keep_me.txt").c_str()));
    EXPECT_TRUE(Exists("keep_me.txt"));
}

TEST_F(OnAccessTest, FiveParallelAccessesAllGetTheirVerdicts) {
    for (int round = 0; round < 4; ++round) {
        std::vector<std::string> names;
        for (int i = 0; i < 5; ++i) {
            // The infected places shift with the round: 0, 2 and 4 in even rounds, 1 and 3 in odd
            // ones. A verdict handed to the wrong access then shows up as a 2 where 6 is due, or
            // the reverse.
            bool infected = (i + round) % 2 == 0;
            // The round is part of the name, so no access meets a cached verdict or list entry of
            // an earlier round.
            names.push_back("parallel_" + std::to_string(round) + "_" + std::to_string(i) +
                            (infected ? ".com" : ".txt"));
            WriteFile(names.back(), infected ? TestVirusText() : "clean " + names.back());
        }
        // Each thread writes only the element of its own index, and the results are read after all
        // threads are joined, so no lock is needed.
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

TEST_F(OnAccessTest, ScannerStopRestartsTheConnection) {
    qor_fltsim::FltSimClient client;
    int32_t result = 0;
    ASSERT_EQ(qor_fltsim::kClientOk, client.RaiseScannerStop(0, &result)) << client.LastError();
    EXPECT_EQ(TRUE, result);

    // The restart runs on the library's own thread; wait until scans are answered again.
    WriteFile("after_restart.txt", "clean\r\n");
    qor_fltsim::AccessResult clean;
    // Tries up to 150 times with 100 ms between, which is 15 seconds of sleep plus the time of the
    // accesses. Accesses made before the scanner is back report something other than "scanned" and
    // are repeated.
    for (int waited = 0; waited < 15000; waited += 100) {
        clean = Access("after_restart.txt");
        if (clean.how == "scanned") break;
        Sleep(100);
    }
    EXPECT_EQ(6, clean.verdict);
    EXPECT_TRUE(s_connection->IsStarted());

    // A verdict of 6 is also given without engines; only an infected file that is found shows that
    // they work again.
    WriteFile("after_restart.com", TestVirusText());
    EXPECT_EQ(2, Access("after_restart.com").verdict);
}

TEST_F(OnAccessTest, SuiteProgramsBesideTheServicePassUnscanned) {
    WriteFile("trusted_bypass.com", TestVirusText());
    qor_fltsim::AccessResult trusted =
        Access("trusted_bypass.com", ProgramFolder() + L"\\qorg.exe");
    EXPECT_EQ("trusted", trusted.how);
    EXPECT_TRUE(trusted.allowed);
    // Any other program is scanned, a copy of the service's image too: the service itself is
    // passed by its process id.
    for (const wchar_t* program : {L"\\other.exe", L"\\ResidentScanSvc.exe"}) {
        // A file of its own each: the first verdict is kept for the file.
        const std::string name = "by" + std::to_string(std::wcslen(program)) + ".com";
        WriteFile(name, TestVirusText());
        qor_fltsim::AccessResult other = Access(name, ProgramFolder() + program);
        EXPECT_EQ("scanned", other.how) << testing::PrintToString(std::wstring(program));
        EXPECT_EQ(2, other.verdict);
    }
}

TEST_F(OnAccessTest, DriveRootAndCancelAreAnsweredAndACancelDoesNotOutliveItsScan) {
    qor_fltsim::FltSimClient client;
    int32_t value = 0;
    ASSERT_EQ(qor_fltsim::kClientOk, client.RaiseDriveRoot(L'C', 0, &value)) << client.LastError();
    EXPECT_EQ(1, value);
    ASSERT_EQ(qor_fltsim::kClientOk, client.RaiseDriveRoot(L'E', -1, &value));
    EXPECT_EQ(1, value);
    // Cancels for scans that are over already, on every scanner thread.
    for (uint32_t index = 0; index < 5; ++index) {
        ASSERT_EQ(qor_fltsim::kClientOk, client.RaiseCancel(index, &value));
        EXPECT_EQ(TRUE, value);
    }
    // A cancel kept by a scanner thread could cut this scan short, and the infected file would
    // then miss its 2.
    WriteFile("after_cancel.com", TestVirusText());
    qor_fltsim::AccessResult later = Access("after_cancel.com");
    EXPECT_EQ(2, later.verdict);
    EXPECT_EQ("scanned", later.how);
}

// A cancel reaches the scan running on its thread, whatever became of the engines before: the
// scan ends stopped and the access is denied unscanned (10); cancels are raised on every thread
// until the access is answered, so a scan not yet begun only delays the answer.
TEST_F(OnAccessTest, ACancelCutsTheRunningScanOfASlowFile) {
    ScopedSetting slow(L"QORSCAN_SIM_SLOW_MARKER", L"QOR-SLOW");
    ScopedSetting fault(L"QORSCAN_SIM_FAULT_MARKER", Wide(kFaultMarker).c_str());
    WriteFile("slow.txt", "QOR-SLOW but clean\r\n");
    struct Case {
        const char* what;
        // Accesses of faulting files first; the one past the bound of abandoned instances,
        // counting those before, reloads the library and leaves none abandoned for the tests
        // after this one.
        uint32_t faults_before;
    };
    for (const Case& c :
         {Case{"engines as made", 0}, Case{"every slot's engine made anew", 5},
          Case{"after the library's reload", kAbandonedInstancesBeforeReload + 1 - 5}}) {
        SCOPED_TRACE(c.what);
        for (uint32_t fault = 0; fault < c.faults_before; ++fault) {
            std::string name = "cancel_fault" + std::to_string(fault) + ".bin";
            WriteFile(name, std::string(kFaultMarker));
            Access(name);
        }
        std::atomic<bool> answered{false};
        qor_fltsim::AccessResult result;
        std::thread access([&] {
            result = Access("slow.txt");
            answered = true;
        });
        qor_fltsim::FltSimClient client;
        int32_t value = 0;
        while (!answered.load()) {
            for (uint32_t index = 0; index < 5; ++index) client.RaiseCancel(index, &value);
            Sleep(50);
        }
        access.join();
        EXPECT_EQ(10, result.verdict);
        EXPECT_EQ("scanned", result.how);
    }
}

TEST_F(OnAccessTest, ScannerStopWithFlagTwoLeavesScansWithoutEnginesUntilStartedAgain) {
    EXPECT_EQ(TRUE, RaiseScannerStop(2));
    EXPECT_TRUE(s_connection->IsStarted());
    WriteFile("no_engine.com", TestVirusText());
    qor_fltsim::AccessResult unscanned = Access("no_engine.com");
    // The file is infected, but with no engine to find that and no list entry for it, the answer
    // is the one for a clean file.
    EXPECT_EQ(6, unscanned.verdict);
    EXPECT_EQ("scanned", unscanned.how);

    StartAgain();
    // No cache invalidation comes before this access: the 6 given without a scan must not be
    // remembered.
    EXPECT_EQ(2, Access("no_engine.com").verdict);
}

// A file blocked by hand stays denied while no engine can scan it, and an answer given without
// a scan is asked for again at the next access instead of being served from the cache.
TEST_F(OnAccessTest, BlockedFileIsDeniedWithoutEnginesAndUnscannedAnswersAreNotKept) {
    WriteFile("blocked_by_hand.exe", "clean, but blocked by hand\r\n");
    WriteFile("unscanned.txt", "clean\r\n");
    // Command 7 lists a path by hand, so the later 2 rests on the list alone while the engines are
    // gone.
    ASSERT_EQ("%@0", Command("%@7%@" + FullPath("blocked_by_hand.exe") + "%@Manual.Entry"));
    EXPECT_EQ(TRUE, RaiseScannerStop(2));
    // The second pass is the one that matters: an answer kept from the first would no longer be
    // reported as "scanned".
    for (int access = 0; access < 2; ++access) {
        qor_fltsim::AccessResult blocked = Access("blocked_by_hand.exe");
        EXPECT_EQ(2, blocked.verdict);
        EXPECT_EQ("scanned", blocked.how);
        EXPECT_EQ("scanned", Access("unscanned.txt").how);
    }
    StartAgain();
    EXPECT_EQ(2, Access("blocked_by_hand.exe").verdict);
}

TEST_F(OnAccessTest, ScannerStopWithFlagOneStopsTheDriverAndRestarts) {
    EXPECT_EQ(TRUE, RaiseScannerStop(1));
    // Unlike the test with flag 0, nothing polls here: the connection has to be started again by
    // the time the request is answered.
    EXPECT_TRUE(s_connection->IsStarted());
    WriteFile("driver_stopped.com", TestVirusText());
    EXPECT_EQ(2, Access("driver_stopped.com").verdict);
    // The restart registered the trusted programs with the driver again.
    EXPECT_EQ("trusted", Access("driver_stopped.com", ProgramFolder() + L"\\qorix.exe").how);
}

TEST_F(OnAccessTest, TwoAccessesOfOneInfectedFileAreBothDeniedWithOneEntry) {
    WriteFile("twice.com", TestVirusText());
    qor_fltsim::AccessResult results[2];
    std::thread first([&] { results[0] = Access("twice.com"); });
    std::thread second([&] { results[1] = Access("twice.com"); });
    first.join();
    second.join();
    for (const qor_fltsim::AccessResult& result : results) {
        EXPECT_EQ(2, result.verdict);
        EXPECT_FALSE(result.allowed);
    }
    char* text = nullptr;
    uint32_t length = 0;
    {
        BlackListLock lock(s_list);
        // The call allocates the text, and the test frees it with delete[] after copying it by
        // length.
        ASSERT_EQ(0, s_list->SerializeList(&text, &length));
    }
    std::string listed(text, length);
    delete[] text;
    // The separators on both sides make the path match as a whole field, not as part of a longer
    // one.
    const std::string key = "%@" + FullPath("twice.com") + "%@";
    size_t first_at = listed.find(key);
    ASSERT_NE(std::string::npos, first_at);
    // Searching from one past the first match finds a second entry for the path, if both scans
    // added one.
    EXPECT_EQ(std::string::npos, listed.find(key, first_at + 1));
}

// The service applies the size limit itself, after the list: a file above it passes unscanned
// unless it is blocked, and a new limit applies to the next access.
TEST_F(OnAccessTest, FileOverTheSizeLimitPassesUnscannedUnlessBlocked) {
    const std::string padding(ON_ACCESS_DEFAULT_MAX_FILE_BYTES, 'x');
    WriteFile("too_large.com", TestVirusText() + padding);
    WriteFile("too_large_blocked.com", "clean, but blocked by hand" + padding);
    ASSERT_EQ("%@0", Command("%@7%@" + FullPath("too_large_blocked.com") + "%@Manual.Entry"));
    for (int access = 0; access < 2; ++access) {
        qor_fltsim::AccessResult unscanned = Access("too_large.com");
        EXPECT_EQ("scanned", unscanned.how) << "answered by the service, not kept by the library";
        EXPECT_TRUE(unscanned.allowed);
        EXPECT_EQ(6, unscanned.verdict);
        qor_fltsim::AccessResult blocked = Access("too_large_blocked.com");
        EXPECT_FALSE(blocked.allowed);
        EXPECT_EQ(2, blocked.verdict);
    }
    EXPECT_FALSE(Listed(FullPath("too_large.com")));

    SetOnAccessMaxFileBytes(2 * ON_ACCESS_DEFAULT_MAX_FILE_BYTES);
    qor_fltsim::AccessResult scanned = Access("too_large.com");
    SetOnAccessMaxFileBytes(ON_ACCESS_DEFAULT_MAX_FILE_BYTES);
    EXPECT_EQ(2, scanned.verdict) << "a raised limit applies at once";
    EXPECT_TRUE(Listed(FullPath("too_large.com")));
}

// The driver scans the file again in the moment between the list change and the cache
// invalidation; each command must leave it judging by the changed list. The steps run in order,
// each on the state the one before left.
TEST_F(OnAccessTest, ListCommandsLeaveNoStaleCachedVerdict) {
    ScopedSetting rescan(L"QORFLT_SIM_SCAN_ON_INVALIDATE", L"1");
    WriteFile("command_race.com", TestVirusText());
    WriteFile("command_added.txt", "clean until listed by hand\r\n");
    const std::string infected = FullPath("command_race.com");
    const std::string added = FullPath("command_added.txt");
    struct Step {
        const char* what;
        std::string request;  // none: the access alone
        const char* file;
        int verdict;
    };
    // Command 2 releases an entry, 3 blocks it again, 9 removes it and 7 adds one. Once an entry
    // is removed the content decides alone: the infected file goes from 1 to 2, the clean one from
    // 2 back to 6.
    const Step steps[] = {
        {"found infected", "", "command_race.com", 2},
        {"released", "%@2%@" + infected, "command_race.com", 1},
        {"blocked again", "%@3%@" + infected, "command_race.com", 2},
        {"released again", "%@2%@" + infected, "command_race.com", 1},
        {"removed while released: scanned anew", "%@9%@" + infected, "command_race.com", 2},
        {"clean", "", "command_added.txt", 6},
        {"added by hand", "%@7%@" + added + "%@Manual.Entry", "command_added.txt", 2},
        {"removed", "%@9%@" + added, "command_added.txt", 6},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // An empty request sends no command, so the first access of a file shows its verdict
        // before any change to the list.
        if (!step.request.empty()) {
            ASSERT_EQ("%@0", Command(step.request));
        }
        // No step calls InvalidateCacheEntry itself, so a fresh verdict here depends on the
        // command having done it.
        EXPECT_EQ(step.verdict, Access(step.file).verdict);
    }
}

// Names the ANSI code page can hold only by a look-alike ("a" for a-macron) or the default
// character ("?"): they would share a black-list key with another file.
TEST_F(OnAccessTest, NamesTheAnsiCodePageCannotHoldAreDeniedButNeverListed) {
    WriteFile("a.com", "clean twin\r\n");
    WriteWideNamedFile(L"\u0101.com", TestVirusText());
    WriteWideNamedFile(L"\u4E00.com", TestVirusText());
    for (const wchar_t* name : {L"\u0101.com", L"\u4E00.com"}) {
        qor_fltsim::AccessResult infected = AccessWide(name);
        EXPECT_FALSE(infected.allowed);
        // Denied with 10 instead of 2: the threat is found, but no entry is made that could stand
        // for another file.
        EXPECT_EQ(10, infected.verdict);
    }
    EXPECT_EQ(6, Access("a.com").verdict) << "the clean twin took the infected file's entry";
    EXPECT_FALSE(Listed(FullPath("a.com")));
    EXPECT_FALSE(Listed(FullPath("?.com")));

    // Read as patterns, "?.com" and "*.com" would match files in this folder. Neither is listed,
    // so command 5 has to refuse both, and the three files must still exist afterwards.
    EXPECT_EQ("%@1", Command("%@5%@" + FullPath("?.com")));
    EXPECT_EQ("%@1", Command("%@5%@" + FullPath("*.com")));
    EXPECT_TRUE(Exists("a.com"));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(L"\u0101.com"));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(L"\u4E00.com"));
}

// A file the engine cannot read (as one whose content another handle holds locked) gets no
// completed scan: it is denied and not remembered (the next access scans again), or allowed where
// the administrator chose availability; once it can be read it is scanned as ever.
TEST_F(OnAccessTest, FileTheEngineCannotReadIsDeniedUntilItCanBeScanned) {
    ScopedSetting unreadable(L"QORSCAN_SIM_UNREADABLE_MARKER", L"QOR-UNREADABLE");
    struct Case {
        const char* name;
        std::string readable;  // its content once it can be read
        int32_t verdict;       // and the answer then
    };
    for (const Case& c : {Case{"unreadable.com", TestVirusText(), 2},
                          Case{"unreadable.txt", "clean after all\r\n", 6}}) {
        SCOPED_TRACE(c.name);
        WriteFile(c.name, "QOR-UNREADABLE " + c.readable);
        for (int access = 0; access < 2; ++access) {
            qor_fltsim::AccessResult denied = Access(c.name);
            EXPECT_FALSE(denied.allowed);
            EXPECT_EQ(10, denied.verdict);
            EXPECT_EQ("scanned", denied.how) << "not served from the cache";
        }
        SetOnAccessDenyOnScanFailure(false);
        qor_fltsim::AccessResult allowed = Access(c.name);
        SetOnAccessDenyOnScanFailure(true);
        EXPECT_TRUE(allowed.allowed);
        EXPECT_EQ(6, allowed.verdict);
        EXPECT_FALSE(Listed(FullPath(c.name)));

        WriteFile(c.name, c.readable);
        EXPECT_EQ(c.verdict, Access(c.name).verdict);
    }
}

TEST_F(OnAccessTest, EngineFaultIsSurvivedAndScanningGoesOn) {
    RecordedEvents events;
    ScopedSetting fault(L"QORSCAN_SIM_FAULT_MARKER", Wide(kFaultMarker).c_str());
    WriteFile("faulting.bin", std::string(kFaultMarker) + " and then some");
    qor_fltsim::AccessResult faulted = Access("faulting.bin");
    EXPECT_EQ(10, faulted.verdict) << "a file that faults the engine is never cleared";
    EXPECT_EQ("scanned", faulted.how);
    ASSERT_EQ(1u, events.Events().size());
    EXPECT_EQ(0u, events.Events()[0].text.find(L"Antivirus engine fault "));
    EXPECT_EQ(SVC_EVENT_ENGINE_FAULT, events.Events()[0].id);

    WriteFile("after_fault.com", TestVirusText());
    EXPECT_EQ(2, Access("after_fault.com").verdict);
    WriteFile("after_fault.txt", "clean\r\n");
    EXPECT_EQ(6, Access("after_fault.txt").verdict);

    // Faulted instances are abandoned, never released; the fault past the bound reloads the
    // library at once, which then shuts down at a stop again.
    for (uint32_t fault = 0; fault < kAbandonedInstancesBeforeReload; ++fault) {
        std::string name = "faulting" + std::to_string(fault) + ".bin";
        WriteFile(name, std::string(kFaultMarker));
        Access(name);
    }
    std::vector<RecordedEvent> logged = events.Events();
    EXPECT_EQ(1, std::count_if(logged.begin(), logged.end(), [](const RecordedEvent& event) {
                  return event.text == L"Antivirus engine library reloaded after engine faults";
              }));
    EXPECT_EQ(0u, AbandonedScanEngineInstances());
    WriteFile("after_worn_reload.com", TestVirusText());
    EXPECT_EQ(2, Access("after_worn_reload.com").verdict);
    StartAgain();
    WriteFile("after_reload.com", TestVirusText());
    EXPECT_EQ(2, Access("after_reload.com").verdict);
    EXPECT_TRUE(Listed(FullPath("after_reload.com")));
}

// A restart whose engines cannot be made still starts the scanner: the service answers from the
// list (a blocked file stays denied, any other is denied unscanned) until the slots are repaired
// once the database is back.
TEST_F(OnAccessTest, RestartWithoutDatabaseAnswersFromTheListUntilTheSlotsAreRepaired) {
    RecordedEvents events;
    WriteFile("listed_before.com", TestVirusText());
    ASSERT_EQ(2, Access("listed_before.com").verdict);
    ASSERT_TRUE(MoveFileA(kDatabase, "qorscan.db.away"));
    // A restart keeps the engines it has: scanning goes on without the database.
    EXPECT_EQ(TRUE, RaiseScannerStop(0));
    WriteFile("kept_engines.com", TestVirusText());
    EXPECT_EQ(2, Access("kept_engines.com").verdict) << "the restart dropped working engines";
    // Released by a stop that keeps the scanner down, they must be made at the next restart.
    EXPECT_EQ(TRUE, RaiseScannerStop(2));
    const size_t before = events.Events().size();
    EXPECT_EQ(TRUE, RaiseScannerStop(0));
    EXPECT_TRUE(s_connection->IsStarted());
    WriteFile("while_down.com", TestVirusText());
    qor_fltsim::AccessResult while_down = Access("while_down.com");
    qor_fltsim::AccessResult listed = Access("listed_before.com");
    ASSERT_TRUE(MoveFileA("qorscan.db.away", kDatabase));

    EXPECT_EQ(10, while_down.verdict) << "no engine to clear it, and not listed";
    EXPECT_EQ(2, listed.verdict) << "the list still blocks";
    std::vector<RecordedEvent> logged = events.Events();
    ASSERT_GT(logged.size(), before);
    EXPECT_EQ(
        L"Antivirus engine restarted without all its engines -105, slots without one "
        L"answer from the black list until made anew",
        logged[before].text);
    EXPECT_EQ(SVC_EVENT_ENGINES_DEGRADED, logged[before].id);

    // One event for each of the six slots made anew, in slot order within a round of repairs;
    // a round that began while the database was still away makes its later slots first.
    ASSERT_TRUE(events.WaitFor(before + 7, 60000));
    const std::vector<RecordedEvent> after_restart = events.Events();
    std::vector<std::wstring> made;
    for (size_t i = before + 1; i < after_restart.size(); ++i)
        made.push_back(after_restart[i].text);
    std::sort(made.begin(), made.end());
    std::vector<std::wstring> each_slot;
    for (int slot = 0; slot < 6; ++slot) {
        each_slot.push_back(L"Antivirus engine of slot " + std::to_wstring(slot) +
                            L" made anew, scanning again");
    }
    EXPECT_EQ(each_slot, made);
    EXPECT_EQ(2, Access("while_down.com").verdict);
}

// The library raises scanner-stop while the service stops: whichever comes first, the stop
// ends with the scanner stopped and nothing restarted.
TEST_F(OnAccessTest, ScannerStopDuringTheServiceStopNeverLeavesTheScannerRunning) {
    WriteFile("stop_race.txt", "clean\r\n");
    for (uint32_t round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::thread raised([round] {
            qor_fltsim::FltSimClient client;
            int32_t result = 0;
            // Alternates between flags 0 and 1. The outcome is not checked, since the request may
            // arrive before, during or after the stop.
            client.RaiseScannerStop(round % 2, &result);  // refused once the scanner is down
        });
        EXPECT_EQ(0, s_connection->Stop());
        // Joined before the state is checked, so that a request answered after Stop returned is
        // covered too.
        raised.join();
        EXPECT_FALSE(s_connection->IsStarted());
        EXPECT_EQ("no-scanner", Access("stop_race.txt").how);
        // Each round needs a running scanner to stop, and the start of the last round leaves the
        // connection usable for other tests.
        ASSERT_EQ(0, s_connection->Start());
    }
    EXPECT_EQ("scanned", Access("stop_race.txt").how);
}

}  // namespace
