// QORFLT.DLL with a set of callbacks of the test's own, driven through the control pipe.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fltsim_client.h"
#include "filter/qorflt_api.h"
#include "test_files.h"

namespace {

using qor_fltsim::AccessResult;
using qor_fltsim::FltSimClient;
using qor_platform_test::TempFolder;

// A pipe of this process's own, so that other test programs cannot answer.
const std::wstring& PipeName() {
    // Built on the first call, so the initialiser of kPipeNameSet can use it before main runs, and
    // the returned reference stays valid.
    static const std::wstring name =
        L"\\\\.\\pipe\\QorFltSimTest" + std::to_wstring(GetCurrentProcessId());
    return name;
}

// Set before the library's first call, which is when it reads the pipe name.
const bool kPipeNameSet = SetEnvironmentVariableW(L"QORFLT_SIM_PIPE", PipeName().c_str()) != 0;

// What the callbacks saw. The scan-request callback answers with the verdict written in the
// file ("verdict=N"), read through the handle it was given; a file that also says "forget" has
// its cached verdict invalidated from inside the callback, as the service does for an answer
// without a completed scan.
struct Observed {
    // Guards the fields below: the library's threads write them in the callbacks while the test's
    // thread reads and changes them.
    std::mutex lock;
    // Serves several different waits, so it is signalled with notify_all and each wait tests its
    // own condition.
    std::condition_variable changed;
    int scans = 0;
    std::wstring last_path;
    uint32_t last_flags = 0;
    void* last_context = nullptr;
    // Collects each index ever seen, while busy_indexes has just those whose callback is running
    // now.
    std::set<uint32_t> indexes;
    std::set<uint32_t> busy_indexes;
    // Set when a scan arrives with an index whose earlier scan is still inside the callback, and
    // never cleared.
    bool index_overlap = false;
    int inside = 0;
    bool scans_held = false;  // scans wait inside the callback while this is set
    std::vector<std::wstring> drive_roots;
    std::vector<uint32_t> cancels;
    std::vector<uint32_t> stops;
    DWORD stop_thread = 0;
    bool stops_held = false;  // scanner-stop callbacks wait inside while this is set
    int stops_inside = 0;
};

// Points to the running test's m_seen. The callbacks use it without a null check, so it must be
// set before the scanner starts and cleared only after the scanner has stopped.
Observed* g_seen = nullptr;
int g_context_object = 0;
// Only the address matters: a callback that gets it back was handed the context given to
// FlStartScanner2.
void* const kContext = &g_context_object;

// Returns -1 when the read fails or the text does not start with "verdict=N". Words after the
// number are ignored, so "verdict=6 and longer" gives 6.
int32_t VerdictInFile(HANDLE file, bool* forget) {
    char text[32] = {};
    DWORD got = 0;
    // One byte less than the buffer is read, so the zeroed last byte still ends the string for
    // sscanf and strstr. Only the first 31 bytes of a file count.
    if (!ReadFile(file, text, sizeof(text) - 1, &got, nullptr)) return -1;
    int verdict = -1;
    sscanf(text, "verdict=%d", &verdict);
    *forget = std::strstr(text, "forget") != nullptr;
    return verdict;
}

// Runs on the library's scanner threads, several at once. The file is read before the lock is
// taken, and the verdict is returned only after the test lets held scans go.
int32_t QORFLT_CALL OnScan(uint32_t index, uint32_t, const wchar_t* path, void** cell, QORFLT_ARG,
                           QORFLT_ARG, QORFLT_ARG, QORFLT_ARG, uint32_t flags, QORFLT_ARG,
                           QORFLT_ARG, QORFLT_ARG, QORFLT_ARG, void* context) {
    bool forget = false;
    int32_t verdict = VerdictInFile(*cell, &forget);
    // Happens while this scan is still running, so the library has to discard a verdict it has not
    // received yet. The lock is not held across this call into the library.
    if (forget) FlInvalidateCacheEntryOfFile(path);
    *cell = nullptr;  // as the service does; the library still owns the handle
    std::unique_lock<std::mutex> guard(g_seen->lock);
    // The insert reports false when the index is already in the set, which means two running scans
    // share it.
    if (!g_seen->busy_indexes.insert(index).second) g_seen->index_overlap = true;
    ++g_seen->scans;
    ++g_seen->inside;
    g_seen->last_path = path;
    g_seen->last_flags = flags;
    g_seen->last_context = context;
    g_seen->indexes.insert(index);
    g_seen->changed.notify_all();
    // Returns at once unless scans are held. Waiting releases the lock, so other scans can enter
    // and be counted. After 20 seconds the scan goes on regardless, so a forgotten hold cannot
    // block a stop forever.
    g_seen->changed.wait_for(guard, std::chrono::seconds(20), [] { return !g_seen->scans_held; });
    --g_seen->inside;
    g_seen->busy_indexes.erase(index);
    return verdict;
}

// Records each call as letter, slash and number, such as "E/-1". A wrong context adds text to the
// entry, so the test's comparison of the list fails.
int32_t QORFLT_CALL OnDriveRoot(uint32_t, const wchar_t* letter, QORFLT_ARG, QORFLT_ARG,
                                int32_t number, QORFLT_ARG, QORFLT_ARG, QORFLT_ARG, QORFLT_ARG,
                                void* context) {
    std::lock_guard<std::mutex> guard(g_seen->lock);
    g_seen->drive_roots.push_back(std::wstring(1, *letter) + L"/" + std::to_wstring(number) +
                                  (context == kContext ? L"" : L"/bad context"));
    return 1;
}

// A wrong context is recorded as 0xFFFFFFFF in place of the index, so it shows up when the list is
// compared.
uint8_t QORFLT_CALL OnCancel(uint32_t index, QORFLT_ARG, QORFLT_ARG, void* context) {
    std::lock_guard<std::mutex> guard(g_seen->lock);
    g_seen->cancels.push_back(context == kContext ? index : 0xFFFFFFFFu);
    return TRUE;
}

// Stops and restarts the scanner from inside, as the service does.
uint8_t QORFLT_CALL OnScannerStop(QORFLT_ARG, uint32_t flags, void* context) {
    {
        std::lock_guard<std::mutex> guard(g_seen->lock);
        g_seen->stops.push_back(flags);
        g_seen->stop_thread = GetCurrentThreadId();
    }
    {
        // The count of callbacks inside is raised before the wait, so WaitUntilStopInside can tell
        // that this one is running and held.
        std::unique_lock<std::mutex> guard(g_seen->lock);
        ++g_seen->stops_inside;
        g_seen->changed.notify_all();
        g_seen->changed.wait_for(guard, std::chrono::seconds(20),
                                 [] { return !g_seen->stops_held; });
        --g_seen->stops_inside;
    }
    // The lock is free here: FlStopScanner waits for running scans, and those need the lock to
    // finish. Only flags 0 restarts, and only if the stop succeeded; the context is passed on so
    // that later callbacks still receive kContext.
    if (flags == 0 && FlStopScanner() >= 0)
        FlStartScanner2(1, QORFLT_SCANNER_THREADS, 1, 0, 6, 0, context);
    return TRUE;
}

// Goes through uintptr_t, which is unsigned, so a 32-bit address widens to the 64-bit option value
// with zeros and not with copies of its top bit.
uint64_t Address(const void* fn) { return reinterpret_cast<uintptr_t>(fn); }

// Gives each test a started scanner, a fresh Observed and an empty scan count. The library's own
// state is shared by the whole process, so TearDown has to put back what a test changed.
class FilterLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kPipeNameSet);
        // Comes before the start because a callback may run as soon as the scanner does.
        g_seen = &m_seen;
        ASSERT_EQ(FlSetOpt(QORFLT_CB_SCAN_REQUEST, Address(reinterpret_cast<void*>(&OnScan))), 0);
        ASSERT_EQ(FlSetOpt(QORFLT_CB_DRIVE_ROOT, Address(reinterpret_cast<void*>(&OnDriveRoot))),
                  0);
        ASSERT_EQ(FlSetOpt(QORFLT_CB_CANCEL, Address(reinterpret_cast<void*>(&OnCancel))), 0);
        ASSERT_EQ(
            FlSetOpt(QORFLT_CB_SCANNER_STOP, Address(reinterpret_cast<void*>(&OnScannerStop))), 0);
        ASSERT_EQ(FlStartScanner2(1, QORFLT_SCANNER_THREADS, 1, 0, 6, 0, kContext), 0);
    }

    void TearDown() override {
        // FlStopScanner returns only when running callbacks have finished, so g_seen can be
        // cleared afterwards. The result is ignored because a test may have stopped the scanner
        // already.
        FlStopScanner();
        FlStopDriver();
        // The size limit outlives the test that set it; left at 8 bytes, it would let the files of
        // later tests pass unscanned.
        FlSetOpt(QORFLT_OPT_MAX_SCAN_SIZE, 0);
        g_seen = nullptr;
    }

    // A failed request is recorded with the client's message and the test goes on with a default
    // result. Tests that expect a refusal call ReportAccess themselves.
    AccessResult Access(const std::wstring& path, uint32_t flags = 0,
                        const std::wstring& process = L"") {
        AccessResult result;
        EXPECT_EQ(m_client.ReportAccess(path, flags, process, &result), 0) << m_client.LastError();
        return result;
    }

    int Scans() {
        std::lock_guard<std::mutex> guard(m_seen.lock);
        return m_seen.scans;
    }

    // Letting go must also wake the callbacks already waiting, or they would sit out their 20
    // seconds.
    void HoldScans(bool held) {
        std::lock_guard<std::mutex> guard(m_seen.lock);
        m_seen.scans_held = held;
        m_seen.changed.notify_all();
    }

    void HoldStops(bool held) {
        std::lock_guard<std::mutex> guard(m_seen.lock);
        m_seen.stops_held = held;
        m_seen.changed.notify_all();
    }

    bool WaitUntilStopInside() {
        std::unique_lock<std::mutex> guard(m_seen.lock);
        return m_seen.changed.wait_for(guard, std::chrono::seconds(20),
                                       [&] { return m_seen.stops_inside == 1; });
    }

    // A stop under way has begun once the scanner takes no more work: a cancel finds none running.
    bool WaitUntilStopBegun() {
        // Polls every 10 ms for about 20 seconds. Until the stop begins, each poll raises a real
        // cancel for index 0, so m_seen.cancels grows and a scan running meanwhile counts as
        // cancelled.
        for (int waited = 0; waited < 20000; waited += 10) {
            int32_t value = 0;
            if (m_client.RaiseCancel(0, &value) != 0) return true;
            Sleep(10);
        }
        return false;
    }

    // Waits for exactly this many scans, so the scans should be held first: otherwise the count
    // can rise and fall again unseen.
    bool WaitUntilInside(int count) {
        std::unique_lock<std::mutex> guard(m_seen.lock);
        return m_seen.changed.wait_for(guard, std::chrono::seconds(20),
                                       [&] { return m_seen.inside == count; });
    }

    Observed m_seen;
    FltSimClient m_client{PipeName()};
    TempFolder m_folder;
};

TEST_F(FilterLibraryTest, VerdictComesBackWithWhetherAccessIsAllowed) {
    struct Case {
        int32_t verdict;
        bool allowed;
    };
    const Case cases[] = {{QORFLT_VERDICT_ALLOW, true},
                          {QORFLT_VERDICT_BLOCKED, false},
                          {QORFLT_VERDICT_CLEAN, true},
                          {QORFLT_VERDICT_INFECTED, false}};
    for (const Case& c : cases) {
        // Each case has its own file, so no verdict cached by an earlier case can answer for it.
        std::wstring path = m_folder.Write(L"file" + std::to_wstring(c.verdict) + L".txt",
                                           "verdict=" + std::to_string(c.verdict));
        // The verdict is added to the flags to make them differ from case to case; a value left
        // over from the previous scan would not match.
        AccessResult result = Access(path, QORFLT_REQUEST_QUICK + c.verdict);
        EXPECT_EQ(result.verdict, c.verdict);
        EXPECT_EQ(result.allowed, c.allowed);
        EXPECT_EQ(result.how, "scanned");
        std::lock_guard<std::mutex> guard(m_seen.lock);
        EXPECT_EQ(m_seen.last_path, path);
        EXPECT_EQ(m_seen.last_flags, QORFLT_REQUEST_QUICK + c.verdict);
        EXPECT_EQ(m_seen.last_context, kContext);
    }
}

TEST_F(FilterLibraryTest, HandleIsClosedAfterTheScan) {
    std::wstring path = m_folder.Write(L"closed.txt", "verdict=6");
    // OnScan sets the handle cell to null, so the library has to close the handle from a copy of
    // its own.
    Access(path);
    // Exclusive access succeeds only when no handle to the file is left open.
    HANDLE exclusive = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(exclusive, INVALID_HANDLE_VALUE);
    CloseHandle(exclusive);
}

TEST_F(FilterLibraryTest, CachedVerdictServesUntilInvalidatedOrChanged) {
    std::wstring path = m_folder.Write(L"cached.txt", "verdict=2");
    EXPECT_EQ(Access(path).how, "scanned");
    // The second access is answered without the callback, so the scan count stays at 1, and a
    // cached denial still denies.
    AccessResult cached = Access(path);
    EXPECT_EQ(cached.how, "cached");
    EXPECT_EQ(cached.verdict, QORFLT_VERDICT_BLOCKED);
    EXPECT_FALSE(cached.allowed);
    EXPECT_EQ(Scans(), 1);

    std::wstring upper = path;
    for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    EXPECT_EQ(FlInvalidateCacheEntryOfFile(upper.c_str()), 0);  // names are case-blind
    EXPECT_EQ(Access(path).how, "scanned");
    EXPECT_EQ(Scans(), 2);

    // Changes both the content and the size without a call to invalidate, so the library must
    // notice the change itself.
    m_folder.Write(L"cached.txt", "verdict=6 and longer");
    AccessResult changed = Access(path);
    EXPECT_EQ(changed.how, "scanned");
    EXPECT_EQ(changed.verdict, QORFLT_VERDICT_CLEAN);
    EXPECT_EQ(FlInvalidateCacheEntryOfFile(nullptr), QORFLT_E_INVALID_ARGUMENT);
}

// A filter forgets a file's verdict once the file is written, however its owner dresses it up
// afterwards: the same size and the old last-write time put back, or another file moved in
// under the name with the same size and times.
TEST_F(FilterLibraryTest, CachedVerdictIsForgottenWhenTheFileIsWritten) {
    // This text and the two that replace it are all 15 bytes long, so the file size never gives a
    // change away.
    const std::wstring path = m_folder.Write(L"released.exe", "verdict=1 first");
    // Writes over the file from its start without truncating it, so the size is kept only if the
    // new text is as long as the old. The time is set after the write, which would otherwise move
    // it on.
    auto rewrite = [](const std::wstring& file, const char* text, const FILETIME& written) {
        HANDLE handle =
            CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        DWORD count = 0;
        WriteFile(handle, text, static_cast<DWORD>(std::strlen(text)), &count, nullptr);
        EXPECT_TRUE(SetFileTime(handle, nullptr, nullptr, &written));
        CloseHandle(handle);
    };
    auto last_write = [](const std::wstring& file) {
        WIN32_FILE_ATTRIBUTE_DATA data = {};
        GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data);
        return data;
    };
    EXPECT_EQ(Access(path).how, "scanned");
    EXPECT_EQ(Access(path).how, "cached");
    const WIN32_FILE_ATTRIBUTE_DATA before = last_write(path);

    rewrite(path, "verdict=2 other", before.ftLastWriteTime);
    const WIN32_FILE_ATTRIBUTE_DATA after = last_write(path);
    // Confirms that size and last-write time really look unchanged; without that, a new scan would
    // not show that the write itself was noticed.
    ASSERT_EQ(after.nFileSizeLow, before.nFileSizeLow);
    ASSERT_EQ(CompareFileTime(&after.ftLastWriteTime, &before.ftLastWriteTime), 0);
    AccessResult written = Access(path);
    EXPECT_EQ(written.how, "scanned");
    EXPECT_EQ(written.verdict, QORFLT_VERDICT_BLOCKED);
    EXPECT_EQ(Access(path).how, "cached");

    // Prepares a different file with the same length and last-write time, to be moved over the
    // cached name.
    const std::wstring other = m_folder.Write(L"other.exe", "verdict=6 thing");
    rewrite(other, "verdict=6 thing", before.ftLastWriteTime);
    ASSERT_TRUE(MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    AccessResult replaced = Access(path);
    EXPECT_EQ(replaced.how, "scanned");
    EXPECT_EQ(replaced.verdict, QORFLT_VERDICT_CLEAN);
}

TEST_F(FilterLibraryTest, VerdictOfAScanThatOverlappedACancelIsNotCached) {
    std::wstring path = m_folder.Write(L"cut.txt", "verdict=6");
    // Holding the scan inside the callback makes certain that the cancel arrives while it runs.
    HoldScans(true);
    AccessResult first;
    // The access blocks until its scan ends, so it gets a thread and a client of its own while
    // m_client sends the cancel.
    std::thread client([&] { FltSimClient(PipeName()).ReportAccess(path, 0, L"", &first); });
    ASSERT_TRUE(WaitUntilInside(1));
    int32_t value = 0;
    ASSERT_EQ(m_client.RaiseCancel(0, &value), 0);
    HoldScans(false);
    client.join();
    EXPECT_EQ(first.how, "scanned");
    EXPECT_EQ(Access(path).how, "scanned");  // judged again, not served what the cut scan said
    EXPECT_EQ(Scans(), 2);
}

// Only the verdict of a completed scan is kept: an answer during which the callback forgot the
// file's verdict, or a number that is no verdict, serves its own access alone.
TEST_F(FilterLibraryTest, OnlyVerdictsOfCompletedScansAreCached) {
    struct Case {
        const char* content;
        int32_t verdict;
        bool allowed;
        const char* next_how;
    };
    // Each row gives the file's text, the verdict and permission expected from both accesses, and
    // how the second one is answered. A verdict of 7 or 0 is passed back and allows the access,
    // but is not kept.
    const Case cases[] = {
        {"verdict=2", 2, false, "cached"},         {"verdict=6", 6, true, "cached"},
        {"verdict=2 forget", 2, false, "scanned"}, {"verdict=6 forget", 6, true, "scanned"},
        {"verdict=7", 7, true, "scanned"},         {"verdict=0", 0, true, "scanned"},
    };
    int file = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // The running number gives each row a new file name, so a cached verdict cannot reach the
        // next row.
        std::wstring path = m_folder.Write(L"kept" + std::to_wstring(++file) + L".txt", c.content);
        AccessResult first = Access(path);
        EXPECT_EQ(first.how, "scanned");
        EXPECT_EQ(first.verdict, c.verdict);
        EXPECT_EQ(first.allowed, c.allowed);
        AccessResult next = Access(path);
        EXPECT_EQ(next.how, c.next_how);
        EXPECT_EQ(next.verdict, c.verdict);
    }
}

TEST_F(FilterLibraryTest, TrustedProcessPassesWithoutScan) {
    std::wstring trusted = m_folder.Path() + L"\\Trusted.exe";
    // The option's text is one code character followed directly by the program's path. Its length
    // is passed in characters, without a terminator.
    std::wstring value = std::wstring(1, wchar_t{QORFLT_TRUSTED_PROCESS_ADD}) + trusted;
    ASSERT_EQ(FlSetOptVarlen(QORFLT_OPT_TRUSTED_PROCESS, static_cast<uint32_t>(value.size()),
                             value.c_str()),
              0);
    std::wstring path = m_folder.Write(L"blocked.txt", "verdict=2");
    // Differs from the registered path only in case and must still match.
    std::wstring lower = m_folder.Path() + L"\\trusted.exe";
    AccessResult result = Access(path, 0, lower);
    EXPECT_EQ(result.how, "trusted");
    EXPECT_TRUE(result.allowed);
    EXPECT_EQ(Scans(), 0);
    // The same file is denied to another program, so the pass belongs to the process and left no
    // allowing verdict behind for the file.
    EXPECT_FALSE(Access(path, 0, m_folder.Path() + L"\\other.exe").allowed);

    std::wstring digit_code = L"1" + trusted;  // the code is the character 1, not the digit
    EXPECT_EQ(FlSetOptVarlen(QORFLT_OPT_TRUSTED_PROCESS, static_cast<uint32_t>(digit_code.size()),
                             digit_code.c_str()),
              QORFLT_E_INVALID_ARGUMENT);
}

TEST_F(FilterLibraryTest, FilesAboveTheSizeLimitPassUnscanned) {
    // The limit is 8 bytes; the first file has 17. Both files say or hold something other than a
    // clean verdict, so only the size can explain the pass.
    ASSERT_EQ(FlSetOpt(QORFLT_OPT_MAX_SCAN_SIZE, 8), 0);
    // Past 4 GB the size must not wrap: 4 GB and 2 bytes is not 2 bytes.
    const std::wstring files[] = {
        m_folder.Write(L"big.txt", "verdict=2 is long"),
        m_folder.WriteAt(L"beyond_4gb.bin", uint64_t{1} << 32, "v2"),
    };
    for (const std::wstring& path : files) {
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        AccessResult result = Access(path);
        EXPECT_EQ(result.how, "too-large");
        EXPECT_TRUE(result.allowed);
    }
    EXPECT_EQ(Scans(), 0);
}

TEST_F(FilterLibraryTest, StoppedScannerAnswersAtOnceAndRestarts) {
    std::wstring path = m_folder.Write(L"restart.txt", "verdict=10");
    // SetUp has already started the scanner, and a second start is refused without disturbing the
    // first.
    EXPECT_EQ(FlStartScanner2(1, QORFLT_SCANNER_THREADS, 1, 0, 6, 0, kContext),
              QORFLT_E_ALREADY_RUNNING);
    ASSERT_EQ(FlStopScanner(), 0);
    // The file's verdict would deny access, so being allowed shows that no callback was asked:
    // without a scanner, accesses pass.
    AccessResult stopped = Access(path);
    EXPECT_EQ(stopped.how, "no-scanner");
    EXPECT_TRUE(stopped.allowed);
    EXPECT_EQ(Scans(), 0);
    int32_t value = 0;
    EXPECT_EQ(m_client.RaiseCancel(0, &value), qor_fltsim::kClientRefused);

    ASSERT_EQ(FlStartScanner2(1, QORFLT_SCANNER_THREADS, 1, 0, 6, 0, kContext), 0);
    AccessResult restarted = Access(path);
    // Scanned and not cached: the pass given while the scanner was stopped was not stored as a
    // verdict.
    EXPECT_EQ(restarted.how, "scanned");
    EXPECT_FALSE(restarted.allowed);
}

TEST_F(FilterLibraryTest, FiveAccessesScanInParallelOnDistinctThreads) {
    HoldScans(true);
    std::vector<std::thread> clients;
    // Sized before the threads start, so the elements never move, and each thread writes only its
    // own.
    std::vector<AccessResult> results(5);
    for (int i = 0; i < 5; ++i) {
        std::wstring path = m_folder.Write(L"p" + std::to_wstring(i) + L".txt", "verdict=6");
        clients.emplace_back([path, &results, i] {
            FltSimClient client(PipeName());
            client.ReportAccess(path, 0, L"", &results[i]);
        });
    }
    // Kept in a variable and checked after the joins: leaving the test here with threads still
    // joinable would end the whole program.
    bool all_inside = WaitUntilInside(5);
    HoldScans(false);
    for (std::thread& client : clients) client.join();
    EXPECT_TRUE(all_inside);
    for (const AccessResult& result : results) EXPECT_EQ(result.verdict, QORFLT_VERDICT_CLEAN);
    std::lock_guard<std::mutex> guard(m_seen.lock);
    // Five scans held at the same time must have used each index from 0 to 4 once.
    EXPECT_EQ(m_seen.indexes, (std::set<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(m_seen.index_overlap);
}

TEST_F(FilterLibraryTest, StopScannerWaitsForARunningScan) {
    HoldScans(true);
    AccessResult result;
    std::thread client([&] {
        FltSimClient(PipeName())
            .ReportAccess(m_folder.Write(L"slow.txt", "verdict=2"), 0, L"", &result);
    });
    ASSERT_TRUE(WaitUntilInside(1));
    std::atomic<bool> stop_returned{false};
    std::thread stopper([&] {
        FlStopScanner();
        stop_returned = true;
    });
    // Without this the check below could pass merely because the stopper thread had not reached
    // the library yet.
    EXPECT_TRUE(WaitUntilStopBegun());
    EXPECT_FALSE(stop_returned);  // the callback is still running
    HoldScans(false);
    stopper.join();
    client.join();
    EXPECT_TRUE(stop_returned);
    // The stop lets the running scan finish, and its client still receives the verdict.
    EXPECT_EQ(result.verdict, QORFLT_VERDICT_BLOCKED);
    EXPECT_EQ(result.how, "scanned");
}

TEST_F(FilterLibraryTest, ControlPipeRaisesTheOtherCallbacks) {
    int32_t value = 0;
    // The value that comes back is the callback's own result: 1 from OnDriveRoot and TRUE from
    // OnCancel.
    ASSERT_EQ(m_client.RaiseDriveRoot(L'E', -1, &value), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(m_client.RaiseDriveRoot(L'C', 3, &value), 0);
    ASSERT_EQ(m_client.RaiseCancel(4, &value), 0);
    EXPECT_EQ(value, TRUE);
    std::lock_guard<std::mutex> guard(m_seen.lock);
    EXPECT_EQ(m_seen.drive_roots, (std::vector<std::wstring>{L"E/-1", L"C/3"}));
    EXPECT_EQ(m_seen.cancels, (std::vector<uint32_t>{4}));
}

TEST_F(FilterLibraryTest, ScannerStopArrivesOnItsOwnThreadAndMayRestart) {
    int32_t value = 0;
    // Flags 0 make OnScannerStop stop and restart the scanner from inside, so the library must not
    // wait there for the very callback that is calling it.
    ASSERT_EQ(m_client.RaiseScannerStop(0, &value), 0) << m_client.LastError();
    EXPECT_EQ(value, TRUE);
    {
        std::lock_guard<std::mutex> guard(m_seen.lock);
        EXPECT_EQ(m_seen.stops, (std::vector<uint32_t>{0}));
        EXPECT_NE(m_seen.stop_thread, GetCurrentThreadId());
    }
    // The callback restarted the scanner.
    EXPECT_EQ(Access(m_folder.Write(L"after.txt", "verdict=6")).how, "scanned");
}

TEST_F(FilterLibraryTest, StopScannerWaitsForTheScannerStopCallback) {
    HoldStops(true);
    std::thread raiser([] {
        int32_t value = 0;
        // Flags 2 keep the callback from stopping and restarting the scanner itself, so the only
        // stop is the one made by the stopper thread.
        FltSimClient(PipeName()).RaiseScannerStop(2, &value);
    });
    ASSERT_TRUE(WaitUntilStopInside());
    std::atomic<bool> stop_returned{false};
    std::thread stopper([&] {
        FlStopScanner();
        stop_returned = true;
    });
    EXPECT_TRUE(WaitUntilStopBegun());
    EXPECT_FALSE(stop_returned) << "returned while the scanner-stop callback still ran";
    HoldStops(false);
    stopper.join();
    raiser.join();
    EXPECT_TRUE(stop_returned);
}

// One held scan keeps the first stop waiting; a second stop and then a start are made meanwhile,
// and none may return until the scan is let go.
TEST_F(FilterLibraryTest, SecondStopAndAStartDuringAStopWaitForTheFirstStop) {
    HoldScans(true);
    std::thread client([&] {
        AccessResult result;
        FltSimClient(PipeName())
            .ReportAccess(m_folder.Write(L"held.txt", "verdict=6"), 0, L"", &result);
    });
    ASSERT_TRUE(WaitUntilInside(1));
    std::atomic<int> stops_returned{0};
    std::thread first([&] {
        FlStopScanner();
        ++stops_returned;
    });
    // The first stop must be under way before the second is called, or the two could arrive in
    // either order.
    ASSERT_TRUE(WaitUntilStopBegun());
    // Nothing shows a caller waiting inside the library: each says it is about to call, and the
    // poll's pace gives one that does not wait the time to return first.
    std::atomic<bool> second_calling{false};
    std::thread second([&] {
        second_calling = true;
        FlStopScanner();
        ++stops_returned;
    });
    for (int waited = 0; !second_calling && waited < 20000; waited += 10) Sleep(10);
    Sleep(10);
    EXPECT_EQ(stops_returned, 0) << "a stop returned while a scan still ran";
    std::atomic<bool> start_calling{false};
    std::atomic<bool> start_returned{false};
    // Starts as neither success nor an expected error, so a start that never ran cannot pass as 0.
    // It is a plain variable, read only after the starter has been joined.
    QORFLT_STATUS started = -100;
    std::thread starter([&] {
        start_calling = true;
        started = FlStartScanner2(1, QORFLT_SCANNER_THREADS, 1, 0, 6, 0, kContext);
        start_returned = true;
    });
    for (int waited = 0; !start_calling && waited < 20000; waited += 10) Sleep(10);
    Sleep(10);
    EXPECT_FALSE(start_returned) << "started while the stop was under way";
    HoldScans(false);
    for (std::thread* thread : {&client, &first, &second, &starter}) thread->join();
    EXPECT_EQ(stops_returned, 2);
    // A start that had not waited for the stop would have found the scanner running and returned
    // QORFLT_E_ALREADY_RUNNING.
    EXPECT_EQ(started, 0);
    EXPECT_EQ(Access(m_folder.Write(L"after_stops.txt", "verdict=6")).how, "scanned");
}

TEST_F(FilterLibraryTest, MissingFileIsAnError) {
    AccessResult result;
    EXPECT_EQ(m_client.ReportAccess(m_folder.Path() + L"\\missing.txt", 0, L"", &result),
              qor_fltsim::kClientRefused);
    EXPECT_NE(m_client.LastError().find("cannot open"), std::string::npos);
}

TEST(FilterLibraryQueryTest, QueryFlagsFollowTheSetting) {
    struct Case {
        const wchar_t* setting;
        QORFLT_STATUS status;
        uint8_t flag1;
        uint8_t flag2;
    };
    // No setting and 3 give both flags, 1 gives only the first and 0 gives neither. A negative
    // setting becomes the returned status and leaves the flags untouched, at the 9 they are filled
    // with below.
    const Case cases[] = {
        {nullptr, 0, 1, 1}, {L"3", 0, 1, 1}, {L"1", 0, 1, 0}, {L"0", 0, 0, 0}, {L"-7", -7, 9, 9},
    };
    for (const Case& c : cases) {
        // The setting takes effect at the next query, so the rows can change it within one
        // process; a null value removes the variable.
        SetEnvironmentVariableW(L"QORFLT_SIM_QUERY_FLAGS", c.setting);
        uint8_t flag1 = 9, flag2 = 9;
        EXPECT_EQ(FlQueryDriver(&flag1, &flag2), c.status);
        EXPECT_EQ(flag1, c.flag1);
        EXPECT_EQ(flag2, c.flag2);
    }
    SetEnvironmentVariableW(L"QORFLT_SIM_QUERY_FLAGS", nullptr);
    EXPECT_EQ(FlQueryDriver(nullptr, nullptr), QORFLT_E_INVALID_ARGUMENT);
}

// fltsim.exe as a person would run it, against this process's simulated driver.
TEST_F(FilterLibraryTest, FltsimExitCodeTellsAllowedDeniedAndError) {
    struct Case {
        std::wstring arguments;
        DWORD exit_code;
    };
    // Exit code 0 means allowed or done, 1 denied, and 2 an error, whether a missing file or an
    // unknown command.
    const Case cases[] = {
        {L"access \"" + m_folder.Write(L"ok.txt", "verdict=6") + L"\"", 0},
        {L"access \"" + m_folder.Write(L"bad.txt", "verdict=2") + L"\" --flags 0x40", 1},
        {L"access \"" + m_folder.Path() + L"\\missing.txt\"", 2},
        {L"cancel 2", 0},
        {L"frobnicate", 2},
    };
    for (const Case& c : cases) {
        // A named string is needed because CreateProcessW may write to the command line it is
        // given. The child inherits this process's environment, including QORFLT_SIM_PIPE.
        std::wstring command = L"fltsim.exe " + c.arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &process))
            << GetLastError();
        WaitForSingleObject(process.hProcess, 60000);
        // No case expects 99, so a failed query of the exit code shows up. A child still running
        // after the 60 seconds reports STILL_ACTIVE, 259, which fails as well.
        DWORD exit_code = 99;
        GetExitCodeProcess(process.hProcess, &exit_code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        EXPECT_EQ(exit_code, c.exit_code) << std::string(c.arguments.begin(), c.arguments.end());
    }
}

// An answer that cannot be written is an error with a message, never an exit status whose
// answer is missing (a denial that printed nothing).
TEST_F(FilterLibraryTest, FltsimWhoseAnswerCannotBeWrittenFailsWithAMessage) {
    // With a working output this access would end with 1 for denied, so the 2 expected below shows
    // that the failed write takes precedence.
    const std::wstring denied = m_folder.Write(L"unwritable.txt", "verdict=2");
    const std::wstring refusing = m_folder.Write(L"stdout.txt", "");
    const std::wstring errors = m_folder.Path() + L"\\stderr.txt";
    // The child can use the two files only if their handles are inheritable and CreateProcessW is
    // also told to pass handles on, hence the TRUE in its call.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Opened for reading only: every write to it fails.
    HANDLE out = CreateFileW(refusing.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    HANDLE err = CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring command = L"fltsim.exe access \"" + denied + L"\"";
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &process))
        << GetLastError();
    WaitForSingleObject(process.hProcess, 60000);
    DWORD exit_code = 99;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(out);
    // Must be closed before the file is reopened below: that open shares reading only, and would
    // fail while a handle with write access exists.
    CloseHandle(err);
    EXPECT_EQ(exit_code, 2u);
    std::string message;
    HANDLE read = CreateFileW(errors.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(read, INVALID_HANDLE_VALUE);
    char buffer[256];
    DWORD got = 0;
    // The text read has no terminating zero, so the string is built from the byte count; a failed
    // read leaves it empty and the search below fails.
    if (ReadFile(read, buffer, sizeof(buffer), &got, nullptr)) message.assign(buffer, got);
    CloseHandle(read);
    EXPECT_NE(message.find("fltsim: the answer could not be written"), std::string::npos)
        << message;
}

}  // namespace
