// SCAN.DLL through its exported functions, against a signature database of the test's own.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/scan_engine_api.h"
#include "hex_text.h"
#include "signature_database.h"
#include "test_files.h"

namespace {

using qor_platform_test::HexOf;
using qor_platform_test::TempFolder;

// The tests search for these 20 characters. They stand in the database as hex, so the database
// file itself does not hold the needle as plain text.
const char kPatternText[] = "PLATFORM-TEST-NEEDLE";
// The digest below and the length that Database() writes both belong to exactly these bytes,
// newline included. The length follows by itself, but any change to the text needs a new digest.
const char kHashedText[] = "a file known by its hash\n";
// SHA-256 of kHashedText.
const char kHashedDigest[] = "19934258f0a467439b46b1fae67c75a7794f19be5755849e6a9421543663d24d";

// Builds file content from the engine's own signature for the test file. Database() has no entry
// for it, yet scans report it as EICAR-Test-File, so that name does not come from the test's
// database.
std::string TestFileText() {
    std::vector<uint8_t> bytes = qor_scan::TestFileSignature();
    return std::string(bytes.begin(), bytes.end());
}

// One entry per line: a pattern as hex bytes with its threat name, and a hash as digest, file
// length and threat name. The length drops the terminating zero that sizeof counts, so kHashedText
// gives 26 - 1 = 25.
std::string Database() {
    return "# test signatures\npattern " + HexOf(kPatternText) + " Test.Needle\nsha256 " +
           kHashedDigest + " " + std::to_string(sizeof(kHashedText) - 1) + " Test.Hashed\n";
}

// Gathers what one scan call returns. The numbers start at 0xFFFFFFFF rather than zero, so that an
// output the engine left unwritten stands out in a failed comparison. The threat pointer refers to
// text owned by the engine instance, so it is good only until that instance's next scan.
struct ScanOutput {
    SCAN_RESULT result = 0xFFFFFFFFu;
    uint32_t status = 0xFFFFFFFFu;
    uint32_t extra = 0xFFFFFFFFu;
    const wchar_t* threat = nullptr;
};

// Starts the engine on a temporary folder holding the test database, hands out instances and wraps
// the two scan calls, by handle and by name. The engine's state is shared by the whole process, so
// each test has to leave it shut down: TearDown() does that whatever the number of initialisations
// the test left open.
class ScanEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The database has to be in the folder before the engine starts, because initialisation
        // reads it and fails without it.
        m_folder.Write(SCAN_DATABASE_FILE_NAME, Database());
        ASSERT_EQ(ScanEngine_Initialize(m_folder.Path().c_str(), L""), SCAN_OK);
    }

    void TearDown() override {
        // Results are ignored, since a test may have destroyed an instance or shut down the engine
        // already.
        for (SCAN_INSTANCE instance : m_instances) ScanEngine_DestroyInstance(instance);
        // Each successful initialisation needs its own call here. SCAN_E_STILL_IN_USE means one
        // was counted off and more remain; both SCAN_OK and SCAN_E_NOT_INITIALIZED end the loop,
        // so it also suits tests that shut the engine down themselves.
        while (ScanEngine_Uninitialize() == SCAN_E_STILL_IN_USE) {
        }
    }

    // Makes an instance with both options set explicitly, so that no test leans on their defaults,
    // and records it for TearDown() to destroy. The checks are EXPECT because ASSERT can only be
    // used in functions returning void.
    SCAN_INSTANCE NewInstance(bool hashes, bool on_demand) {
        SCAN_INSTANCE instance = 0;
        EXPECT_EQ(ScanEngine_CreateInstance(&instance), SCAN_OK);
        EXPECT_EQ(ScanEngine_SetIntOption(instance, SCAN_OPT_HASH_SIGNATURES, hashes), SCAN_OK);
        EXPECT_EQ(ScanEngine_SetIntOption(instance, SCAN_OPT_ON_DEMAND, on_demand), SCAN_OK);
        m_instances.push_back(instance);
        return instance;
    }

    // Scans from an open handle that stays the caller's to close. The name passed is a fixed L"x",
    // so a correct verdict has to come from the handle's content.
    static ScanOutput ScanByHandle(SCAN_INSTANCE instance, HANDLE file) {
        ScanOutput out;
        out.result = ScanEngine_ScanObjectByHandle(instance, file, L"x", SCAN_MODE_NORMAL,
                                                   &out.status, &out.extra, &out.threat, 7);
        return out;
    }

    static ScanOutput ScanPath(SCAN_INSTANCE instance, const std::wstring& path) {
        // Sharing is for reading only: while the scan runs, other readers can open the file, but
        // opening it to write or delete is refused.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        ScanOutput out = ScanByHandle(instance, file);
        CloseHandle(file);
        return out;
    }

    // Lets the engine open the object itself. The kind selects a single file or a drive root, and
    // the path is passed both as the object and as the last argument.
    static ScanOutput ScanByName(SCAN_INSTANCE instance, uint32_t kind, const std::wstring& path) {
        ScanOutput out;
        out.result = ScanEngine_ScanObject(instance, kind, path.c_str(), 1, &out.status, &out.extra,
                                           &out.threat, 0, path.c_str());
        return out;
    }

    TempFolder m_folder;
    std::vector<SCAN_INSTANCE> m_instances;
};

TEST_F(ScanEngineTest, ByHandleReportsWhatTheFileHolds) {
    // The needle straddles the engine's 1 MB read chunks.
    std::string straddling(1 << 20, 'z');
    // Starts the needle at 1048571, five bytes before the boundary at 1048576: "PLATF" ends the
    // first chunk and the other 15 characters begin the second. A search that treated each chunk
    // alone would miss it. Only five characters are left to replace, so the string grows to
    // 1048591.
    straddling.replace((1 << 20) - 5, sizeof(kPatternText) - 1, kPatternText);
    straddling += "tail";
    struct Case {
        const wchar_t* name;
        std::string content;
        bool hashes;
        uint32_t status;
        const wchar_t* threat;
    };
    const Case cases[] = {
        {L"eicar.com", TestFileText(), true, SCAN_STATUS_PATTERN_MATCH, L"EICAR-Test-File"},
        {L"needle.bin", std::string("head ") + kPatternText, true, SCAN_STATUS_PATTERN_MATCH,
         L"Test.Needle"},
        {L"straddling.bin", straddling, false, SCAN_STATUS_PATTERN_MATCH, L"Test.Needle"},
        {L"hashed.txt", kHashedText, true, SCAN_STATUS_HASH_MATCH, L"Test.Hashed"},
        {L"hashed_off.txt", kHashedText, false, SCAN_STATUS_CLEAN, nullptr},
        {L"clean.txt", "nothing to see", true, SCAN_STATUS_CLEAN, nullptr},
        {L"empty.txt", "", true, SCAN_STATUS_CLEAN, nullptr},
    };
    for (const Case& c : cases) {
        // A new instance per case keeps the hash option and any earlier verdict from carrying
        // over. They all live until TearDown().
        SCAN_INSTANCE instance = NewInstance(c.hashes, false);
        ScanOutput out = ScanPath(instance, m_folder.Write(c.name, c.content));
        // The content size is printed on failure to tell the cases apart.
        EXPECT_EQ(out.result, SCAN_OK) << c.content.size();
        EXPECT_EQ(out.status, c.status);
        if (c.threat == nullptr) {
            EXPECT_EQ(out.threat, nullptr);
        } else {
            // Ends the whole test, so the cases after a missing name are not run.
            ASSERT_NE(out.threat, nullptr);
            EXPECT_STREQ(out.threat, c.threat);
        }
    }
}

// Offsets past 4 GB reach the file as they are: a wrapped offset would read the start again.
TEST_F(ScanEngineTest, ByHandleReadsPastFourGigabytes) {
    // Hash signatures are off, which leaves the pattern as the only way to a match.
    SCAN_INSTANCE instance = NewInstance(false, false);
    // The needle starts at 4294967299. Cut to 32 bits, that offset would be 3, near the start of
    // the file, where the needle is not.
    ScanOutput out = ScanPath(
        instance, m_folder.WriteAt(L"beyond_4gb.bin", (uint64_t{1} << 32) + 3, kPatternText));
    EXPECT_EQ(out.result, SCAN_OK);
    EXPECT_EQ(out.status, SCAN_STATUS_PATTERN_MATCH);
    ASSERT_NE(out.threat, nullptr);
    EXPECT_STREQ(out.threat, L"Test.Needle");
}

TEST_F(ScanEngineTest, ByHandleLeavesTheFilePointerWhereItWas) {
    SCAN_INSTANCE instance = NewInstance(true, false);
    std::wstring path = m_folder.Write(L"eicar.com", TestFileText());
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Neither the start nor the end of the file, so an engine that rewinds the handle or leaves it
    // where reading stopped is caught below. A scan beginning here would also miss the first 11
    // bytes of the signature.
    SetFilePointer(file, 11, nullptr, FILE_BEGIN);
    ScanOutput out = ScanByHandle(instance, file);
    EXPECT_EQ(out.status, SCAN_STATUS_PATTERN_MATCH);  // read from offset 0 all the same
    // Moving by zero from the current position changes nothing and returns that position.
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 11u);
    CloseHandle(file);
}

// Keeps a threat pointer from one instance across a scan by another, then scans again with the
// first. After that last scan found.threat must not be read any more, so only the new output is
// checked.
TEST_F(ScanEngineTest, ThreatNameLastsUntilTheNextScanOfItsInstance) {
    SCAN_INSTANCE first = NewInstance(true, false);
    SCAN_INSTANCE second = NewInstance(true, false);
    ScanOutput found = ScanPath(first, m_folder.Write(L"needle.bin", kPatternText));
    ASSERT_NE(found.threat, nullptr);
    ScanOutput other = ScanPath(second, m_folder.Write(L"eicar.com", TestFileText()));
    ASSERT_NE(other.threat, nullptr);
    EXPECT_STREQ(found.threat, L"Test.Needle");  // another instance's scan leaves it alone
    ScanOutput clean = ScanPath(first, m_folder.Write(L"clean.txt", "clean"));
    EXPECT_EQ(clean.threat, nullptr);
}

// Shows how a caller must read the outputs in each mode. On demand, a finding is SCAN_STATUS_DONE
// with a threat name, and an unreadable file is a successful call with SCAN_STATUS_FAILED.
// Otherwise the status names the kind of match, and an unreadable file fails the call while its
// status still reads SCAN_STATUS_CLEAN, so the result has to be checked first.
TEST_F(ScanEngineTest, ByNameStatusesDependOnTheOnDemandOption) {
    std::wstring infected = m_folder.Write(L"eicar.com", TestFileText());
    std::wstring clean = m_folder.Write(L"clean.txt", "clean");
    std::wstring missing = m_folder.Path() + L"\\missing.txt";
    struct Case {
        bool on_demand;
        std::wstring path;
        SCAN_RESULT result;
        uint32_t status;
        bool threat;
    };
    const Case cases[] = {
        {true, infected, SCAN_OK, SCAN_STATUS_DONE, true},
        {true, clean, SCAN_OK, SCAN_STATUS_CLEAN, false},
        {true, missing, SCAN_OK, SCAN_STATUS_FAILED, false},
        {false, infected, SCAN_OK, SCAN_STATUS_PATTERN_MATCH, true},
        {false, missing, SCAN_E_READ_FAILED, SCAN_STATUS_CLEAN, false},
    };
    for (const Case& c : cases) {
        SCAN_INSTANCE instance = NewInstance(true, c.on_demand);
        ScanOutput out = ScanByName(instance, SCAN_KIND_FILE, c.path);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.status, c.status);
        // Only the presence of a name is compared; the other tests check its text.
        EXPECT_EQ(out.threat != nullptr, c.threat);
    }
}

// Passes the temporary folder, with a trailing backslash, as if it were the root of a drive. The
// clean file and the database lie beside the infected one, and neither may hide the finding.
TEST_F(ScanEngineTest, DriveRootScanFindsAnInfectedFileInTheRoot) {
    SCAN_INSTANCE instance = NewInstance(true, true);
    m_folder.Write(L"a_clean.txt", "clean");
    m_folder.Write(L"b_infected.com", TestFileText());
    ScanOutput out = ScanByName(instance, SCAN_KIND_DRIVE_ROOT, m_folder.Path() + L"\\");
    EXPECT_EQ(out.result, SCAN_OK);
    EXPECT_EQ(out.status, SCAN_STATUS_DONE);
    ASSERT_NE(out.threat, nullptr);
    EXPECT_STREQ(out.threat, L"EICAR-Test-File");
}

TEST_F(ScanEngineTest, StopRequestEndsARunningScanAndOnlyThatOne) {
    SCAN_INSTANCE instance = NewInstance(true, false);
    // A big file whose only signature is at its very end.
    std::string big(64u << 20, '\0');
    big += TestFileText();
    std::wstring path = m_folder.Write(L"big.bin", big);
    big.clear();

    // Written by the scanning thread and read here only after join(), which is what makes the
    // plain struct usable without a lock.
    ScanOutput stopped;
    std::thread scan([&] { stopped = ScanPath(instance, path); });
    // Whether the scan has begun or not, one request stops it.
    ScanEngine_SetIntOption(instance, SCAN_OPT_STOP, 1);
    scan.join();
    EXPECT_EQ(stopped.result, SCAN_OK);
    EXPECT_EQ(stopped.status, SCAN_STATUS_STOPPED);
    EXPECT_EQ(stopped.threat, nullptr);

    // The request was used up by the scan it stopped, so the same instance now reads to the end
    // and finds the signature.
    ScanOutput again = ScanPath(instance, path);
    EXPECT_EQ(again.status, SCAN_STATUS_PATTERN_MATCH);
}

// A stop request is remembered by the instance, not lost when no scan is running. The next scan
// takes it and ends; the one after runs normally. Setting the option to 0 before any scan takes it
// back.
TEST_F(ScanEngineTest, StopRequestMadeBeforeAScanIsKeptUntilWithdrawn) {
    SCAN_INSTANCE instance = NewInstance(true, false);
    std::wstring path = m_folder.Write(L"early_stop.com", TestFileText());
    ASSERT_EQ(ScanEngine_SetIntOption(instance, SCAN_OPT_STOP, 1), SCAN_OK);
    EXPECT_EQ(ScanPath(instance, path).status, SCAN_STATUS_STOPPED);
    EXPECT_EQ(ScanPath(instance, path).status, SCAN_STATUS_PATTERN_MATCH) << "used up";

    ASSERT_EQ(ScanEngine_SetIntOption(instance, SCAN_OPT_STOP, 1), SCAN_OK);
    ASSERT_EQ(ScanEngine_SetIntOption(instance, SCAN_OPT_STOP, 0), SCAN_OK);
    EXPECT_EQ(ScanPath(instance, path).status, SCAN_STATUS_PATTERN_MATCH) << "withdrawn";
}

// Polls about every 5 ms, up to 2000 times, so it gives up after roughly ten seconds or somewhat
// more, as Sleep() may overrun. Returning false instead of waiting on lets the caller report the
// failure and still release its thread.
bool WaitForFile(const std::wstring& path) {
    for (int waited = 0; waited < 10000; waited += 5) {
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        Sleep(5);
    }
    return false;
}

// Sets the pause variable for the whole process and removes it on leaving the scope, also when an
// ASSERT returns early. It removes the variable rather than restoring an earlier value.
class ScopedPauseSetting {
public:
    explicit ScopedPauseSetting(const std::wstring& resume) {
        SetEnvironmentVariableW(L"QORSCAN_SIM_PAUSE_FILE", resume.c_str());
    }
    ~ScopedPauseSetting() { SetEnvironmentVariableW(L"QORSCAN_SIM_PAUSE_FILE", nullptr); }
    // A copy's destructor would remove the variable while the original still needs it.
    ScopedPauseSetting(const ScopedPauseSetting&) = delete;
    ScopedPauseSetting& operator=(const ScopedPauseSetting&) = delete;
};

// The test pause is off unless set; set, a scan that opened its file waits until the resume file
// exists, and a stop request ends the wait as it ends a scan.
TEST_F(ScanEngineTest, TestPauseHoldsAScanUntilResumedOrStopped) {
    SCAN_INSTANCE instance = NewInstance(true, false);
    std::wstring path = m_folder.Write(L"paused.com", TestFileText());
    std::wstring resume = m_folder.Path() + L"\\resume";
    // The engine creates this file when a scan begins to wait, which gives the test something to
    // wait for.
    std::wstring paused = resume + L".paused";
    EXPECT_EQ(ScanPath(instance, path).status, SCAN_STATUS_PATTERN_MATCH);
    EXPECT_EQ(GetFileAttributesW(paused.c_str()), INVALID_FILE_ATTRIBUTES) << "off unless set";

    ScopedPauseSetting setting(resume);
    // Atomic because it is read while the scanning thread may be setting it. The output itself is
    // read only after join().
    std::atomic<bool> done{false};
    ScanOutput resumed;
    std::thread scan([&] {
        resumed = ScanPath(instance, path);
        done = true;
    });
    // EXPECT rather than ASSERT while a thread is running: returning early would destroy a
    // joinable std::thread, which terminates the process.
    EXPECT_TRUE(WaitForFile(paused));
    // Gives a scan that announced the pause but did not wait the time to finish and set done.
    Sleep(100);
    EXPECT_FALSE(done.load()) << "held until resumed";
    // Creates the resume file; that it exists is enough, so it is empty.
    m_folder.Write(L"resume", "");
    scan.join();
    EXPECT_EQ(resumed.status, SCAN_STATUS_PATTERN_MATCH);

    // Both files have to go before the second scan. A leftover resume file would let it straight
    // through, and a leftover .paused file would satisfy WaitForFile() before the scan was held.
    DeleteFileW(resume.c_str());
    DeleteFileW(paused.c_str());
    ScanOutput stopped;
    std::thread held([&] { stopped = ScanPath(instance, path); });
    EXPECT_TRUE(WaitForFile(paused));
    // The resume file is absent this time, so only the stop request can end the wait.
    ScanEngine_SetIntOption(instance, SCAN_OPT_STOP, 1);
    held.join();
    EXPECT_EQ(stopped.status, SCAN_STATUS_STOPPED);
}

// The slow-file trigger is off unless set; set, a scan of a marked file takes its time before it
// reads, gives its verdict after it, and a stop request meets it while it waits.
TEST_F(ScanEngineTest, SlowMarkerHoldsItsScanUntilItsTimeOrAStop) {
    SCAN_INSTANCE instance = NewInstance(true, false);
    std::wstring marked = m_folder.Write(L"slow.bin", std::string("QOR-SLOW-MARK ") + kPatternText);
    // This first scan is timed only for the failure message below, where it shows how long the
    // file takes without the trigger.
    const ULONGLONG unset_start = GetTickCount64();
    EXPECT_EQ(ScanPath(instance, marked).status, SCAN_STATUS_PATTERN_MATCH);
    const ULONGLONG unset_took = GetTickCount64() - unset_start;

    // Up to the removal of the variable all checks are EXPECT, since an ASSERT would return with
    // it still set for the process's later tests.
    SetEnvironmentVariableA("QORSCAN_SIM_SLOW_MARKER", "QOR-SLOW-MARK");
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(ScanPath(instance, marked).status, SCAN_STATUS_PATTERN_MATCH);
    EXPECT_GE(GetTickCount64() - start, 4000u) << "not held (unset, it took " << unset_took << ")";

    ScanOutput stopped;
    // The request below may arrive before the scan begins or during its wait. Both must end in
    // SCAN_STATUS_STOPPED, because an early request is kept for the next scan.
    std::thread held([&] { stopped = ScanPath(instance, marked); });
    ScanEngine_SetIntOption(instance, SCAN_OPT_STOP, 1);
    held.join();
    // Removed only after join(), so the held scan sees the marker from start to finish.
    SetEnvironmentVariableA("QORSCAN_SIM_SLOW_MARKER", nullptr);
    EXPECT_EQ(stopped.status, SCAN_STATUS_STOPPED);
}

// The hang trigger is off unless set; set, a scan of a marked file is stuck, deaf to its stop
// request, while the variable holds the marker, and holds nothing that other instances need.
TEST_F(ScanEngineTest, HangMarkerHoldsOnlyItsOwnScan) {
    SCAN_INSTANCE stuck_instance = NewInstance(true, false);
    SCAN_INSTANCE other = NewInstance(true, false);
    std::wstring marked = m_folder.Write(L"hang.bin", "QOR-HANG-MARK and then the test file");
    std::wstring infected = m_folder.Write(L"other.com", TestFileText());
    EXPECT_EQ(ScanPath(stuck_instance, marked).status, SCAN_STATUS_CLEAN) << "off unless set";

    SetEnvironmentVariableA("QORSCAN_SIM_HANG_MARKER", "QOR-HANG-MARK");
    // Set between opening the file and calling the engine, which is why the thread opens the file
    // itself instead of using ScanPath(). Together with done it tells a scan that never began from
    // one that is held.
    std::atomic<bool> calling{false};
    std::atomic<bool> done{false};
    ScanOutput released;
    std::thread stuck([&] {
        HANDLE file = CreateFileW(marked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        calling = true;
        released = ScanByHandle(stuck_instance, file);
        CloseHandle(file);
        done = true;
    });
    // A stop request must not free the stuck scan; the check of done further down relies on that.
    ScanEngine_SetIntOption(stuck_instance, SCAN_OPT_STOP, 1);
    // This scan and the new instance run on the test's own thread while the marked scan is under
    // way or about to start. If that scan kept a lock they need, the test could block here.
    EXPECT_EQ(ScanPath(other, infected).status, SCAN_STATUS_PATTERN_MATCH);
    SCAN_INSTANCE made = 0;
    EXPECT_EQ(ScanEngine_CreateInstance(&made), SCAN_OK);
    // Made without NewInstance(), so it has to be recorded by hand for TearDown().
    m_instances.push_back(made);
    // Waits at most about ten seconds for the thread to reach its call.
    for (int waited = 0; !calling && waited < 10000; waited += 10) Sleep(10);
    EXPECT_TRUE(calling.load()) << "the marked scan never began";
    // About to call the engine: one that ignored the trigger reads these 36 bytes and returns in
    // well under this.
    Sleep(100);
    EXPECT_FALSE(done.load()) << "the marked scan was not held";

    // This is what releases the stuck scan, so it has to come before join(), which would otherwise
    // never return.
    SetEnvironmentVariableA("QORSCAN_SIM_HANG_MARKER", nullptr);
    stuck.join();
    EXPECT_EQ(released.result, SCAN_OK);
}

// The fixture's initialisation and this one make two. The first Uninitialize brings the count to
// one and reports SCAN_E_STILL_IN_USE, the second brings it to zero and shuts the engine down, and
// a third has nothing left to end. An instance handle, by contrast, is good for one destroy only.
TEST_F(ScanEngineTest, RepeatedInitialisationIsCounted) {
    ASSERT_EQ(ScanEngine_Initialize(m_folder.Path().c_str(), L""), SCAN_OK);
    SCAN_INSTANCE instance = 0;
    ASSERT_EQ(ScanEngine_CreateInstance(&instance), SCAN_OK);
    EXPECT_EQ(ScanEngine_DestroyInstance(instance), SCAN_OK);
    EXPECT_EQ(ScanEngine_DestroyInstance(instance), SCAN_E_BAD_INSTANCE);
    EXPECT_EQ(ScanEngine_Uninitialize(), SCAN_E_STILL_IN_USE);
    EXPECT_EQ(ScanEngine_Uninitialize(), SCAN_OK);  // the engine has shut down
    EXPECT_EQ(ScanEngine_Uninitialize(), SCAN_E_NOT_INITIALIZED);
    EXPECT_EQ(ScanEngine_CreateInstance(&instance), SCAN_E_NOT_INITIALIZED);
}

// A changed database reaches the instances made after the next initialisation, while the
// instances made before scan on with theirs; one that cannot be read fails that call alone.
TEST_F(ScanEngineTest, RepeatedInitialisationReadsTheDatabaseAgain) {
    const char kAddedText[] = "ADDED-AFTER-START";
    const std::wstring added = m_folder.Write(L"added.bin", kAddedText);
    // Made before the database changes, so it has to go on without Test.Added through both later
    // initialisations.
    SCAN_INSTANCE before = NewInstance(false, false);
    m_folder.Write(SCAN_DATABASE_FILE_NAME,
                   Database() + "pattern " + HexOf(kAddedText) + " Test.Added\n");
    ASSERT_EQ(ScanEngine_Initialize(m_folder.Path().c_str(), L""), SCAN_OK);
    SCAN_INSTANCE after = NewInstance(false, false);
    EXPECT_EQ(ScanPath(before, added).status, SCAN_STATUS_CLEAN);
    ScanOutput out = ScanPath(after, added);
    EXPECT_EQ(out.status, SCAN_STATUS_PATTERN_MATCH);
    ASSERT_NE(out.threat, nullptr);
    EXPECT_STREQ(out.threat, L"Test.Added");

    m_folder.Write(SCAN_DATABASE_FILE_NAME, "pattern nothex Bad\n");
    EXPECT_EQ(ScanEngine_Initialize(m_folder.Path().c_str(), L""), SCAN_E_BAD_DATABASE);
    // Made after the failed call, yet it finds Test.Added: the last database that loaded stays in
    // use.
    SCAN_INSTANCE unchanged = NewInstance(false, false);
    EXPECT_EQ(ScanPath(unchanged, added).status, SCAN_STATUS_PATTERN_MATCH);
    EXPECT_EQ(ScanPath(before, added).status, SCAN_STATUS_CLEAN);
    // The failed call counted nothing: the fixture's and the first repeat's remain.
    EXPECT_EQ(ScanEngine_Uninitialize(), SCAN_E_STILL_IN_USE);
    EXPECT_EQ(ScanEngine_Uninitialize(), SCAN_OK);
}

// A living instance does not keep the engine running: a single Uninitialize succeeds although the
// instance was never destroyed. Its handle then fails in two ways, first because there is no
// engine, and after a restart because the new run does not know it.
TEST_F(ScanEngineTest, InstancesEndWithTheEngine) {
    SCAN_INSTANCE instance = NewInstance(false, false);
    // Shutting down ends the instance, so TearDown() has nothing to destroy.
    m_instances.clear();
    ASSERT_EQ(ScanEngine_Uninitialize(), SCAN_OK);
    ScanOutput out = ScanByName(instance, SCAN_KIND_FILE, m_folder.Write(L"c.txt", "c"));
    EXPECT_EQ(out.result, SCAN_E_NOT_INITIALIZED);
    // Restores the one initialisation that TearDown() expects to end.
    ASSERT_EQ(ScanEngine_Initialize(m_folder.Path().c_str(), L""), SCAN_OK);
    out = ScanByName(instance, SCAN_KIND_FILE, m_folder.Write(L"c.txt", "c"));
    EXPECT_EQ(out.result, SCAN_E_BAD_INSTANCE);
}

// Each call has one bad argument among otherwise usable ones, so the error can be put down to that
// argument.
TEST_F(ScanEngineTest, RejectsBadArguments) {
    SCAN_INSTANCE instance = NewInstance(false, false);
    uint32_t status = 0, extra = 0;
    const wchar_t* threat = nullptr;
    EXPECT_EQ(ScanEngine_SetIntOption(instance, 12345, 1), SCAN_E_UNKNOWN_OPTION);
    // Only one instance exists here, so a handle 1000 higher belongs to none.
    EXPECT_EQ(ScanEngine_SetIntOption(instance + 1000, SCAN_OPT_STOP, 1), SCAN_E_BAD_INSTANCE);
    EXPECT_EQ(
        ScanEngine_ScanObjectByHandle(instance, nullptr, L"x", 1, &status, &extra, &threat, 0),
        SCAN_E_BAD_ARGUMENT);
    EXPECT_EQ(ScanEngine_ScanObject(instance, 7, L"x", 1, &status, &extra, &threat, 0, L"x"),
              SCAN_E_BAD_ARGUMENT);
    EXPECT_EQ(ScanEngine_CreateInstance(nullptr), SCAN_E_BAD_ARGUMENT);
}

// Without the fixture: initialisation itself fails.
TEST(ScanEngineInitTest, BadFolderOrDatabaseFailsInitialisation) {
    TempFolder no_database;
    TempFolder bad_database;
    // The first entry is valid and the second is not: a single bad line makes the whole database
    // fail.
    bad_database.Write(SCAN_DATABASE_FILE_NAME, "pattern 41 Good\npattern nothex Bad\n");
    TempFolder not_a_folder;
    std::wstring file = not_a_folder.Write(L"plain.txt", "x");
    struct Case {
        std::wstring folder;
        SCAN_RESULT result;
    };
    const Case cases[] = {
        {no_database.Path() + L"\\missing", SCAN_E_BAD_FOLDER},
        {file, SCAN_E_BAD_FOLDER},
        {no_database.Path(), SCAN_E_NO_DATABASE},
        {bad_database.Path(), SCAN_E_BAD_DATABASE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScanEngine_Initialize(c.folder.c_str(), L""), c.result);
        // A failed initialisation must not be counted. This also shows that the next case starts
        // with the engine down.
        EXPECT_EQ(ScanEngine_Uninitialize(), SCAN_E_NOT_INITIALIZED);  // nothing was started
    }
    EXPECT_EQ(ScanEngine_Initialize(nullptr, L""), SCAN_E_BAD_FOLDER);
}

// The database shipped beside the DLL, from the working folder as the service uses it.
TEST(ScanEngineInitTest, ShippedDatabaseLoadsFromTheWorkingFolder) {
    // A relative path, so the test has to be run from a folder that holds the shipped database.
    ASSERT_EQ(ScanEngine_Initialize(L"./", L""), SCAN_OK);
    EXPECT_EQ(ScanEngine_Uninitialize(), SCAN_OK);
}

}  // namespace
