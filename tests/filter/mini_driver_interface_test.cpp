/*
 * Drives MiniDriverInterface from start to stop against a fake filter library and a fake scan
 * engine, and checks result codes, call order, verdicts and which engine instances stay alive.
 * FilterTest holds the fakes, the black list and the connection. CallbackTest also starts the
 * connection and fetches the callback addresses it registered, so that requests, cancels and
 * scanner-stops come in the way the library delivers them. Failures are scripted through the fakes
 * and through a replaced operator new. Many race tests hold one thread inside a hook or a hanging
 * scan while another acts, which fixes the order of events.
 */
#include "filter/mini_driver_interface.h"
#include "filter/on_access_settings.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blacklist/black_list_manager.h"
#include "fake_qorflt.h"
#include "fake_scan_engine.h"
#include "recorded_events.h"
#include "engine/scan_engine_loader.h"
#include "engine/scanner_engine.h"
#include "eventlog/svc_event_log.h"
#include "win_handles.h"

// The replaced operator new and delete below are a matching pair over malloc and free; the
// compiler cannot see that where it inlines the library's calls of them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocations on a thread that sets this fail, as when memory runs out.
thread_local bool t_fail_allocations = false;
// Or, on a thread that sets a countdown, from its n-th allocation on (0 fails none);
// t_allocation_failed tells whether one did.
thread_local int t_allocations_until_failure = 0;
thread_local bool t_allocation_failed = false;

// Replaces the operator for the whole program, but the switches are thread_local, so a failure
// hits just the thread that asked for it. The library's array and nothrow forms come through here
// as well, unless they are replaced too.
void* operator new(std::size_t size) {
    if (t_fail_allocations) throw std::bad_alloc();
    // With a countdown of 3 the first two allocations lower it to 2 and 1 and succeed, and the
    // third reaches 0 and throws. Put back to 1, it reaches 0 again at the next allocation, so the
    // failure lasts until the thread clears the countdown.
    if (t_allocations_until_failure > 0 && --t_allocations_until_failure == 0) {
        t_allocations_until_failure = 1;  // and every allocation after it
        t_allocation_failed = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory, while operator new has to
    // return a valid pointer for size 0 too.
    void* memory = std::malloc(size ? size : 1);
    if (!memory) throw std::bad_alloc();
    return memory;
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// In the order Start registers them.
const uint32_t kCallbackOptions[] = {
    QORFLT_CB_NOTIFY_3,     QORFLT_CB_NOTIFY_4, QORFLT_CB_NOTIFY_1,   QORFLT_CB_NOTIFY_2,
    QORFLT_CB_SCAN_REQUEST, QORFLT_CB_NOTIFY_F, QORFLT_CB_DRIVE_ROOT, QORFLT_CB_NOTIFY_7,
    QORFLT_CB_NOTIFY_8,     QORFLT_CB_CANCEL,   QORFLT_CB_NOTIFY_E,   QORFLT_CB_SCANNER_STOP};

// Spells a call just as the fake's FlSetOpt records it, in upper-case hexadecimal without leading
// zeros, so that expected and recorded sequences can be compared as strings.
std::string SetOptCall(uint32_t option) {
    char name[32];
    std::snprintf(name, sizeof name, "FlSetOpt:%X", option);
    return name;
}

// The + 1 keeps the trailing backslash, so a file name can be appended directly. Were there no
// backslash, npos + 1 would wrap to 0 and the result would be empty.
std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// An empty file in the working folder, for scan-and-delete, which opens what it scans; its full
// path is the one the engine is handed.
std::wstring ScratchFile(const wchar_t* name) {
    {
        // Opened with share mode 0, so nothing else can open the file while this handle lives. The
        // inner block closes it before the path is returned. CREATE_ALWAYS also empties a file
        // left by an earlier run.
        const FileHandle created(CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    wchar_t full[MAX_PATH];
    DWORD length = GetFullPathNameW(name, MAX_PATH, full, nullptr);
    return std::wstring(full, length);
}

// Waits up to 20 s for a condition; false when it did not come.
bool Eventually(const std::function<bool()>& condition) {
    // 4000 rounds of 5 ms make the 20 s, not counting the time the condition itself takes. The
    // check after the loop still counts a condition that came true during the last sleep.
    for (int waited = 0; waited < 20000; waited += 5) {
        if (condition()) return true;
        Sleep(5);
    }
    return condition();
}

// The fixture of the tests that call the connection directly. The connection is not started here,
// so a test can script the fakes first.
class FilterTest : public ::testing::Test {
public:  // also for the threads of the race tests
    // The list's lock is set up before the connection gets the list, because callbacks on scanner
    // threads look paths up in it.
    FilterTest() {
        list.InitializeLock();
        connection.SetBlackList(&list);
    }

    // Counts the slots that hold an engine. The result is 0 for a table whose slots are empty as
    // well as after a stop that removed the table.
    int CountEngines() {
        int count = 0;
        for (int slot = 0; slot < MiniDriverInterface::kEngineSlots; ++slot)
            count += connection.Engines().EngineIn(slot) != nullptr;
        return count;
    }

    FakeQorFlt& flt = FakeQorFlt::Get();
    FakeScanEngine& scan = FakeScanEngine::Get();
    // The order of these members matters. They are destroyed from the last to the first, so the
    // connection goes while the list it points to and both fakes are still in place.
    FakeQorFltScope flt_scope;
    FakeScanEngineScope scan_scope;
    BlackListManager list;
    MiniDriverInterface connection;
};

// Compares the whole recorded sequence, so an extra, missing or moved call fails the test. The
// twelve callbacks come before FlStartScanner2, while the process ids, the exclusion, the trusted
// programs and the size limit come after it.
TEST_F(FilterTest, StartRegistersEverythingInOrderAndCreatesSixEngines) {
    ASSERT_EQ(0, connection.Start());
    EXPECT_TRUE(connection.IsStarted());

    std::vector<std::string> expected = {"FlQueryDriver"};
    for (uint32_t option : kCallbackOptions) expected.push_back(SetOptCall(option));
    expected.push_back("FlStartScanner2");
    expected.push_back(SetOptCall(QORFLT_OPT_SERVICE_PID));
    expected.push_back(SetOptCall(QORFLT_OPT_SERVICE_PID_ALT));
    expected.push_back(SetOptCall(QORFLT_OPT_EXCLUDE_SERVICE));
    // One call for each of the ten suite programs that the trusted-process test further down lists
    // by name.
    expected.insert(expected.end(), 10, "FlSetOptVarlen");
    expected.push_back(SetOptCall(QORFLT_OPT_MAX_SCAN_SIZE));
    EXPECT_EQ(expected, flt.calls);

    for (uint32_t option : kCallbackOptions)
        EXPECT_NE(0u, flt.options[option]) << std::hex << option;
    EXPECT_EQ(GetCurrentProcessId(), flt.options[QORFLT_OPT_SERVICE_PID]);
    EXPECT_EQ(GetCurrentProcessId(), flt.options[QORFLT_OPT_SERVICE_PID_ALT]);
    EXPECT_EQ(1u, flt.options[QORFLT_OPT_EXCLUDE_SERVICE]);
    EXPECT_EQ(ON_ACCESS_LIBRARY_MAX_SCAN_SIZE, flt.options[QORFLT_OPT_MAX_SCAN_SIZE]);
    EXPECT_EQ((std::vector<uint32_t>{1, QORFLT_SCANNER_THREADS, 1, 0, 6, 0}), flt.start_arguments);
    // The context handed to FlStartScanner2 is the connection itself. The library passes it back
    // in callbacks, which is how they find their connection.
    EXPECT_EQ(&connection, flt.start_context);

    EXPECT_EQ(6, CountEngines());
    EXPECT_EQ(6u, scan.alive.size());
    for (uint32_t index = 0; index < QORFLT_SCANNER_THREADS; ++index)
        EXPECT_EQ(connection.Engines().EngineIn(index), connection.GetScanEngine(index));
    // Scanner threads use the slots 0 to 4. Slot 5 holds the on-demand engine, so it is refused to
    // a scanner thread just like 6 and 0xFFFFFFFF, the unsigned form of -1.
    for (uint32_t index : {5u, 6u, 0xFFFFFFFFu})
        EXPECT_EQ(nullptr, connection.GetScanEngine(index));

    // Only the last engine, the on-demand one, has option 87.
    int on_demand = 0;
    for (const FakeScanEngine::OptionCall& call : scan.options)
        on_demand += call.option == SCAN_OPT_ON_DEMAND;
    EXPECT_EQ(1, on_demand);
    // Being the last option recorded, it was set after the options of the five scanning engines,
    // which shows that the on-demand engine is made last.
    EXPECT_EQ(SCAN_OPT_ON_DEMAND, scan.options.back().option);
}

// With null pointers in the table Start answers -1, the code it also has for a failing
// FlQueryDriver. The other two entry points answer -2, as InvalidateCacheEntry does when that
// query fails.
TEST_F(FilterTest, MissingLibraryFunctionsFailLikeAMissingDriver) {
    const QorFltFunctions missing = {};
    SetQorFltFunctionsForTesting(&missing);
    EXPECT_EQ(-1, connection.Start());
    EXPECT_EQ(-2, connection.InvalidateCacheEntry("C:\\a.txt"));
    EXPECT_EQ(-2, connection.RegisterTrustedProcesses());
}

// -3 is the answer of a connection that is already started. The unchanged call count shows that
// the library is not even queried, and the six live instances that no engine was made twice.
TEST_F(FilterTest, SecondStartChangesNothing) {
    ASSERT_EQ(0, connection.Start());
    size_t calls = flt.calls.size();
    EXPECT_EQ(-3, connection.Start());
    EXPECT_EQ(calls, flt.calls.size());
    EXPECT_EQ(6u, scan.alive.size());
}

// In these cases Start ends before FlStartScanner2, so the library needs no stop call. What has to
// be undone is the engines, and the connection must not count as started.
TEST_F(FilterTest, StartFailsBeforeTheScannerRuns) {
    struct Case {
        const char* name;
        std::function<void(FakeQorFlt&, FakeScanEngine&)> script;
        int32_t code;
        // The registrations accepted before the failure. The fake stores nothing for a refused
        // option, so a refusal at position i leaves exactly i entries in options.
        int callbacks_registered;
    };
    std::vector<Case> cases = {
        {"query fails", [](FakeQorFlt& f, FakeScanEngine&) { f.query_result = -7; }, -1, 0},
        {"driver not loaded", [](FakeQorFlt& f, FakeScanEngine&) { f.driver_loaded = 0; }, -2, 0},
        {"engine folder",
         [](FakeQorFlt&, FakeScanEngine& s) {
             // One result is used per engine in slot order, so two engines are made and the third
             // is refused. The callbacks are registered before the engines, which is why all
             // twelve are expected here.
             s.initialize_results = {SCAN_OK, SCAN_OK, SCAN_E_BAD_FOLDER};
         },
         -104, 12},
        {"on-demand engine",
         [](FakeQorFlt&, FakeScanEngine& s) {
             // The sixth result belongs to the on-demand engine. Its code -5 is also the code of
             // the second callback being refused; the number of registered callbacks, 12 against
             // 1, tells the two apart.
             s.initialize_results = {SCAN_OK, SCAN_OK, SCAN_OK,
                                     SCAN_OK, SCAN_OK, SCAN_E_NO_DATABASE};
         },
         -5, 12},
    };
    // The codes follow the order of registration: the first callback refused gives -4 with nothing
    // registered, the twelfth gives -15 with eleven registered.
    const int32_t callback_codes[] = {-4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -15};
    for (int i = 0; i < 12; ++i) {
        uint32_t option = kCallbackOptions[i];
        cases.push_back(
            {"callback refused",
             [option](FakeQorFlt& f, FakeScanEngine&) { f.set_opt_results[option] = -1; },
             callback_codes[i], i});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.code));
        // The resets drop the script and the records of the case before, and the connection below
        // is a new one, so no case builds on the outcome of another.
        flt.Reset();
        scan.Reset();
        c.script(flt, scan);
        MiniDriverInterface fresh;
        fresh.SetBlackList(&list);
        EXPECT_EQ(c.code, fresh.Start());
        EXPECT_FALSE(fresh.IsStarted());
        EXPECT_EQ(c.callbacks_registered, static_cast<int>(flt.options.size()));
        // FlQueryDriver alone means that neither a start nor a stop of the scanner was asked for.
        EXPECT_EQ(std::vector<std::string>{"FlQueryDriver"}, flt.FunctionCalls());
        EXPECT_FALSE(fresh.Engines().Exists());
        EXPECT_TRUE(scan.alive.empty()) << "engines made so far are released";
    }
}

// The two engines made before the refused one are both uninitialised and destroyed. The count of
// exactly two also shows that the initialisation that failed is not undone a second time.
TEST_F(FilterTest, FailedEngineReleasesTheEnginesBeforeIt) {
    scan.initialize_results = {SCAN_OK, SCAN_OK, SCAN_E_BAD_FOLDER};
    EXPECT_EQ(-104, connection.Start());
    EXPECT_EQ(2u, scan.destroyed.size());
    EXPECT_EQ(2, scan.CountCalls("Uninitialize"));
    EXPECT_FALSE(connection.Engines().Exists());
}

// Five steps follow FlStartScanner2, and here each of them fails once. The scanner runs by then,
// so Start has to go through the whole stop sequence before it returns its code, and release the
// engines.
TEST_F(FilterTest, StartFailingAfterTheScannerStartedStopsItAgain) {
    struct Case {
        uint32_t refused_option;  // 0: the trusted list is refused instead
        int32_t code;
    };
    const Case cases[] = {{QORFLT_OPT_SERVICE_PID, -19},
                          {QORFLT_OPT_SERVICE_PID_ALT, -20},
                          {QORFLT_OPT_EXCLUDE_SERVICE, -22},
                          {0, -23},
                          {QORFLT_OPT_MAX_SCAN_SIZE, -24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        flt.Reset();
        scan.Reset();
        if (c.refused_option)
            flt.set_opt_results[c.refused_option] = -1;
        else
            flt.refused_varlen_call = 4;
        MiniDriverInterface fresh;
        EXPECT_EQ(c.code, fresh.Start());
        EXPECT_FALSE(fresh.IsStarted());
        std::vector<std::string> calls = flt.calls;
        // Keeps calls.end() - 4 inside the vector. Only the last four calls are compared, because
        // the number before them depends on the step that failed.
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ((std::vector<std::string>{SetOptCall(QORFLT_OPT_DETACH_SCANNER),
                                            SetOptCall(QORFLT_OPT_DRAIN_QUEUE), "FlStopScanner",
                                            "FlStopDriver"}),
                  std::vector<std::string>(calls.end() - 4, calls.end()));
        EXPECT_TRUE(scan.alive.empty());
        EXPECT_FALSE(fresh.Engines().Exists());
    }
}

// A failure of FlStartScanner2 itself is handled unlike the failures after it: the six engines
// stay in the table while the connection is not started. No service process id is set, since Start
// ends there.
TEST_F(FilterTest, ScannerThatDoesNotStartLeavesTheEngines) {
    flt.start_result = -1;
    EXPECT_EQ(-17, connection.Start());
    EXPECT_FALSE(connection.IsStarted());
    EXPECT_EQ(6, CountEngines());
    EXPECT_EQ(0, flt.CountSetOpt(QORFLT_OPT_SERVICE_PID));
}

// Stop answers 0 without any library call when there is nothing to stop, both before the first
// start and after an earlier stop. In between it detaches the scanner, drains the queue, stops the
// scanner and then the driver.
TEST_F(FilterTest, StopRunsTheStopSequenceOnce) {
    EXPECT_EQ(0, connection.Stop());
    EXPECT_TRUE(flt.calls.empty());

    ASSERT_EQ(0, connection.Start());
    flt.calls.clear();
    EXPECT_EQ(0, connection.Stop());
    EXPECT_EQ((std::vector<std::string>{SetOptCall(QORFLT_OPT_DETACH_SCANNER),
                                        SetOptCall(QORFLT_OPT_DRAIN_QUEUE), "FlStopScanner",
                                        "FlStopDriver"}),
              flt.calls);
    EXPECT_EQ(1u, flt.options[QORFLT_OPT_DETACH_SCANNER]);
    EXPECT_EQ(1u, flt.options[QORFLT_OPT_DRAIN_QUEUE]);
    EXPECT_TRUE(scan.alive.empty());
    EXPECT_FALSE(connection.Engines().Exists());
    EXPECT_FALSE(connection.IsStarted());

    flt.calls.clear();
    EXPECT_EQ(0, connection.Stop());
    EXPECT_TRUE(flt.calls.empty());
}

// When the engine library does not confirm its shutdown, Stop empties the six slots but leaves the
// table. The next Start then has to fill the table that is still there.
TEST_F(FilterTest, TableSurvivesAnUnconfirmedShutdownAndIsReused) {
    scan.confirm_shutdown = false;
    ASSERT_EQ(0, connection.Start());
    connection.Stop();
    ASSERT_TRUE(connection.Engines().Exists());
    EXPECT_EQ(0, CountEngines());

    ASSERT_EQ(0, connection.Start());
    EXPECT_TRUE(connection.Engines().Exists());
    EXPECT_EQ(6, CountEngines());
}

// The connection is not started here: the call depends on the driver's state and not on Start. The
// codes are -1 for a null path, -2 for a failed query, -3 for a driver not loaded or without its
// cache, and -5 when the library refuses.
TEST_F(FilterTest, InvalidateCacheEntry) {
    struct Case {
        const char* path;
        QORFLT_STATUS query_result;
        uint8_t driver_loaded;
        uint8_t cache_available;
        QORFLT_STATUS invalidate_result;
        int32_t code;
    };
    const Case cases[] = {
        {nullptr, 0, 1, 1, 0, -1},      {"C:\\a.txt", -1, 1, 1, 0, -2},
        {"C:\\a.txt", 0, 0, 1, 0, -3},  {"C:\\a.txt", 0, 1, 0, 0, -3},
        {"C:\\a.txt", 0, 1, 1, -1, -5}, {"C:\\a.txt", 0, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        flt.Reset();
        flt.query_result = c.query_result;
        flt.driver_loaded = c.driver_loaded;
        flt.cache_available = c.cache_available;
        flt.invalidate_result = c.invalidate_result;
        EXPECT_EQ(c.code, connection.InvalidateCacheEntry(c.path));
        // Only the codes 0 and -5 lie behind the checks, so just these two cases may hand a path
        // to the library. The narrow path has arrived there as wide characters.
        bool reached_library = c.code == 0 || c.code == -5;
        EXPECT_EQ(reached_library ? 1u : 0u, flt.invalidated.size());
        if (reached_library) {
            EXPECT_EQ(L"C:\\a.txt", flt.invalidated[0]);
        }
    }
}

// The service itself is passed by its process id, never by its image path: a copy any user
// starts would pass unscanned.
TEST_F(FilterTest, TrustedProcessesAreTheSuiteProgramsBesideTheService) {
    const wchar_t* const names[] = {L"drvcontrol.exe",   L"qbak_walk.exe", L"loadordertool.exe",
                                    L"configwizard.exe", L"Unsetup.exe",   L"qor_update.exe",
                                    L"qor_wd.exe",       L"qorg.exe",      L"qorix.exe",
                                    L"qorservice.exe"};
    ASSERT_EQ(0, connection.RegisterTrustedProcesses());
    ASSERT_EQ(10u, flt.varlen_values.size());
    for (size_t i = 0; i < 10; ++i) {
        // A value is one character with code 1 followed by the full path, and its length counts
        // characters without the terminator. For C:\t\qorg.exe, 13 characters long, the length
        // passed is 14.
        std::wstring expected = std::wstring(1, L'\x01') + ProgramFolder() + names[i];
        EXPECT_EQ(expected, flt.varlen_values[i]);
        EXPECT_EQ(expected.size(), flt.varlen_lengths[i]) << "code 1 plus the path";
    }
}

// Three names are accepted and the fourth is refused, so four calls and three values show that no
// fifth name was tried. The same refusal inside Start is reported as -23 instead.
TEST_F(FilterTest, RefusedTrustedProcessStopsTheList) {
    flt.refused_varlen_call = 4;
    EXPECT_EQ(-2, connection.RegisterTrustedProcesses());
    EXPECT_EQ(3u, flt.varlen_values.size());
    EXPECT_EQ(4, flt.CountCalls("FlSetOptVarlen"));
}

// The callbacks as the library calls them: through the addresses Start registered.
class CallbackTest : public FilterTest {
public:
    // The callbacks are taken from what Start handed to FlSetOpt, so a function registered under
    // the wrong option shows up as wrong behaviour. A failed ASSERT in SetUp keeps the test body
    // from running, so no test calls a null pointer.
    void SetUp() override {
        ASSERT_EQ(0, connection.Start());
        scan_request = flt.Registered<QORFLT_SCAN_REQUEST_CALLBACK>(QORFLT_CB_SCAN_REQUEST);
        drive_root = flt.Registered<QORFLT_DRIVE_ROOT_CALLBACK>(QORFLT_CB_DRIVE_ROOT);
        cancel = flt.Registered<QORFLT_CANCEL_CALLBACK>(QORFLT_CB_CANCEL);
        scanner_stop = flt.Registered<QORFLT_SCANNER_STOP_CALLBACK>(QORFLT_CB_SCANNER_STOP);
        ASSERT_TRUE(scan_request && drive_root && cancel && scanner_stop);
    }

    // Puts the arguments the tests vary into their places and fills the rest with zeros. The order
    // differs from the callback's own, where pass_on is second and flags is ninth.
    int32_t Request(uint32_t index, const wchar_t* path, void** cell, void* context,
                    uint32_t flags = 0, uint32_t pass_on = 0) {
        return scan_request(index, pass_on, path, cell, 0, 0, 0, 0, flags, 0, 0, 0, 0, context);
    }

    int32_t DriveRoot(uint32_t index, const wchar_t* letter, int32_t number, void* context) {
        return drive_root(index, letter, 0, 0, number, 0, 0, 0, 0, context);
    }

    // A scan request whose trace record is not shown.
    int32_t QuietRequest(uint32_t index, const wchar_t* path, void** cell) {
        // Output is captured for the whole process and googletest allows one capture at a time.
        // This helper must therefore not run inside a test's own capture, nor on two threads at
        // once.
        testing::internal::CaptureStdout();
        int32_t verdict = Request(index, path, cell, &connection);
        testing::internal::GetCapturedStdout();
        return verdict;
    }

    // With next_instance at 13 the six engines are 7 to 12, so slot 3 gives 13 - 6 + 3 = 10. This
    // holds while the newest six instances are one full set. After a single slot was made anew the
    // result is off; after a renewal of every slot it names the new engines.
    SCAN_INSTANCE InstanceOf(uint32_t index) {
        // Engines are made in slot order with increasing instance handles.
        return scan.next_instance - MiniDriverInterface::kEngineSlots + index;
    }

    QORFLT_SCAN_REQUEST_CALLBACK scan_request = nullptr;
    QORFLT_DRIVE_ROOT_CALLBACK drive_root = nullptr;
    QORFLT_CANCEL_CALLBACK cancel = nullptr;
    QORFLT_SCANNER_STOP_CALLBACK scanner_stop = nullptr;
};

// The thread index picks the engine, so index 3 has to reach the instance of slot 3. The request
// takes the handle over and leaves null in the caller's cell, pass_on reaches the engine
// unchanged, and the infected path is on the black list afterwards.
TEST_F(CallbackTest, ScanRequestScansOnTheEngineOfItsThread) {
    scan.scan_status = SCAN_STATUS_PATTERN_MATCH;
    scan.threat_name = L"Eicar.Test";
    void* cell = reinterpret_cast<void*>(0x1A2B);
    testing::internal::CaptureStdout();
    EXPECT_EQ(QORFLT_VERDICT_BLOCKED,
              Request(3, L"C:\\in\\eicar.com", &cell, &connection, QORFLT_REQUEST_QUICK, 77));
    std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ("\nKernel Handle: 0x00001A2B\nFile: C:\\in\\eicar.com\nThread Index: 0x00000003\n",
              trace);
    EXPECT_EQ(nullptr, cell);
    ASSERT_EQ(1u, scan.scans.size());
    EXPECT_EQ(InstanceOf(3), scan.scans[0].instance);
    EXPECT_EQ(0u, scan.scans[0].mode);
    EXPECT_EQ(77u, scan.scans[0].pass_on);
    EXPECT_EQ(0, list.LookupBlocked("C:\\in\\eicar.com"));
}

// No case may reach an engine. A missing path gives 1, the others 10. The trace is printed once
// context, path and handle are present, which is why a bad thread index still leaves one and the
// earlier failures do not.
TEST_F(CallbackTest, ScanRequestWithoutWhatItNeeds) {
    struct Case {
        const char* name;
        uint32_t index;
        const wchar_t* path;
        bool cell_given;
        void* handle;
        bool with_context;
        int32_t verdict;
        bool traced;
    };
    void* const handle = reinterpret_cast<void*>(0x10);
    const Case cases[] = {
        {"no context", 0, L"C:\\a", true, handle, false, 10, false},
        {"no path", 0, nullptr, true, handle, true, 1, false},
        {"no cell", 0, L"C:\\a", false, handle, true, 10, false},
        {"handle 0", 0, L"C:\\a", true, nullptr, true, 10, false},
        {"index 5", 5, L"C:\\a", true, handle, true, 10, true},
        {"index -1", 0xFFFFFFFF, L"C:\\a", true, handle, true, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* cell = c.handle;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.verdict, Request(c.index, c.path, c.cell_given ? &cell : nullptr,
                                     c.with_context ? &connection : nullptr));
        EXPECT_EQ(c.traced, !testing::internal::GetCapturedStdout().empty());
    }
    EXPECT_TRUE(scan.scans.empty());
}

// Drive number 0 stands for C:, so 3 gives F:, and 0x103 gives F: too because its higher bits are
// dropped. With -1 the letter is used instead. The letter X in the numbered cases shows that a
// valid number wins over the letter.
TEST_F(CallbackTest, DriveRootScansTheRootOfTheDrive) {
    struct Case {
        int32_t number;
        wchar_t letter;
        const wchar_t* root;
    };
    const Case cases[] = {{0, L'X', L"C:\\"},
                          {1, L'X', L"D:\\"},
                          {3, L'X', L"F:\\"},
                          {0x103, L'X', L"F:\\"},
                          {-1, L'E', L"E:\\"}};
    for (const Case& c : cases) {
        scan.scans.clear();
        EXPECT_EQ(1, DriveRoot(2, &c.letter, c.number, &connection));
        ASSERT_EQ(1u, scan.scans.size());
        EXPECT_EQ(c.root, scan.scans[0].path);
        EXPECT_EQ(1u, scan.scans[0].kind);
        EXPECT_EQ(InstanceOf(2), scan.scans[0].instance);
    }
    scan.scans.clear();
    // No letter for number -1, no context, and an index beyond the scanner threads: the answer
    // stays 1 and nothing is scanned.
    wchar_t letter = L'E';
    EXPECT_EQ(1, DriveRoot(2, nullptr, -1, &connection));
    EXPECT_EQ(1, DriveRoot(2, &letter, -1, nullptr));
    EXPECT_EQ(1, DriveRoot(5, &letter, -1, &connection));
    EXPECT_TRUE(scan.scans.empty());
}

TEST_F(CallbackTest, CancelStopsOnlyAScanUnderWayOnItsThread) {
    scan.scan_ms = 10000;
    testing::internal::CaptureStdout();
    std::thread scanner([this] {
        void* cell = reinterpret_cast<void*>(0x10);
        Request(4, L"C:\\busy.bin", &cell, &connection);
    });
    // The cancel has to find the scan running. Sent earlier it would be dropped, as the part with
    // thread 3 shows. The wait ends after about 5 s, so a scan that does not begin cannot hang the
    // test here.
    for (int waited = 0; scan.ScansRunning() < 1 && waited < 5000; waited += 5) Sleep(5);
    EXPECT_EQ(TRUE, cancel(4, 0, 0, &connection));
    scanner.join();  // ends early only when the cancel reached its scan
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(scan.OptionSet(InstanceOf(4), SCAN_OPT_STOP));
    // A request that came too late for the scan is withdrawn, so the next scan runs whole.
    std::vector<int32_t> stop_values;
    for (const FakeScanEngine::OptionCall& call : scan.options) {
        if (call.instance == InstanceOf(4) && call.option == SCAN_OPT_STOP)
            stop_values.push_back(call.value);
    }
    EXPECT_EQ((std::vector<int32_t>{1, 0}), stop_values);

    // No scan runs on thread 3: the cancel must not stop its next scan.
    EXPECT_EQ(TRUE, cancel(3, 0, 0, &connection));
    EXPECT_FALSE(scan.OptionSet(InstanceOf(3), SCAN_OPT_STOP));
    // An index without a scanning slot and a missing context are both answered with TRUE, like a
    // cancel that found its scan.
    EXPECT_EQ(TRUE, cancel(5, 0, 0, &connection));
    EXPECT_EQ(TRUE, cancel(4, 0, 0, nullptr));
}

// These eight callbacks return constants. Together with the four that SetUp fetches they make up
// the twelve that Start registers, so each registered address is called somewhere.
TEST_F(CallbackTest, FixedResultCallbacks) {
    for (uint32_t option : {QORFLT_CB_NOTIFY_1, QORFLT_CB_NOTIFY_2, QORFLT_CB_NOTIFY_3,
                            QORFLT_CB_NOTIFY_4, QORFLT_CB_NOTIFY_F})
        EXPECT_EQ(0, flt.Registered<QORFLT_NOTIFY_INT_CALLBACK>(option)()) << std::hex << option;
    for (uint32_t option : {QORFLT_CB_NOTIFY_7, QORFLT_CB_NOTIFY_8})
        EXPECT_EQ(1, flt.Registered<QORFLT_NOTIFY_INT_CALLBACK>(option)()) << std::hex << option;
    EXPECT_EQ(TRUE, flt.Registered<QORFLT_NOTIFY_BOOL_CALLBACK>(QORFLT_CB_NOTIFY_E)());
}

// Told to stay stopped, the connection releases its engines without calling the library and still
// counts as started. Later requests are answered as clean without a scan, and drive-root and
// cancel calls have to cope with the empty slots.
TEST_F(CallbackTest, ScannerStopWithFlagTwoLeavesTheConnectionWithoutEngines) {
    flt.calls.clear();
    EXPECT_EQ(TRUE, scanner_stop(0, QORFLT_STOP_KEEP_STOPPED, &connection));
    EXPECT_TRUE(flt.calls.empty());
    EXPECT_TRUE(connection.IsStarted());
    EXPECT_TRUE(scan.alive.empty());
    EXPECT_EQ(0, CountEngines());

    void* cell = reinterpret_cast<void*>(0x10);
    testing::internal::CaptureStdout();
    EXPECT_EQ(QORFLT_VERDICT_CLEAN, Request(0, L"C:\\a", &cell, &connection));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(scan.scans.empty());
    wchar_t letter = L'E';
    EXPECT_EQ(1, DriveRoot(0, &letter, -1, &connection));
    EXPECT_EQ(TRUE, cancel(0, 0, 0, &connection));
}

// Flag 1 stops the driver first and then the scanner, flag 0 the scanner alone. Either way the
// restart goes on with the query and FlStartScanner2, and the six engines are kept. FunctionCalls
// leaves out the options, so their renewed setting is not compared here.
TEST_F(CallbackTest, ScannerStopRestartsTheConnection) {
    struct Case {
        uint32_t flags;
        std::vector<std::string> stop_calls;
    };
    const Case cases[] = {{1, {"FlStopDriver", "FlStopScanner"}}, {0, {"FlStopScanner"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        flt.calls.clear();
        EXPECT_EQ(TRUE, scanner_stop(0, c.flags, &connection));
        std::vector<std::string> expected = c.stop_calls;
        expected.push_back("FlQueryDriver");
        expected.push_back("FlStartScanner2");
        EXPECT_EQ(expected, flt.FunctionCalls());
        EXPECT_TRUE(connection.IsStarted());
        EXPECT_EQ(6, CountEngines());
        EXPECT_EQ(6u, scan.alive.size());
        EXPECT_TRUE(scan.destroyed.empty()) << "the restart replaced engines it could keep";
    }
}

// A request the library delivers while its scanner stops is scanned on its slot's engine, and a
// scan under way is cut (denied, as a scan that did not complete) without its engine going away.
TEST_F(CallbackTest, ScannerStopKeepsTheEnginesForRequestsInFlight) {
    for (uint32_t flags : {0u, 1u}) {
        SCOPED_TRACE(flags);
        {
            std::lock_guard<std::mutex> lock(scan.mutex);
            scan.scan_ms = 20000;
        }
        testing::internal::CaptureStdout();
        // Starts at -1, which is no verdict used here, so a request that did not answer cannot
        // pass. It is atomic because the busy thread writes it.
        std::atomic<int32_t> cut_verdict{-1};
        std::thread busy([&] {
            void* cell = reinterpret_cast<void*>(0x20);
            cut_verdict = Request(1, L"C:\\in\\busy.bin", &cell, &connection);
        });
        ASSERT_TRUE(Eventually([this] { return scan.ScansRunning() == 1; }));
        int32_t inside_verdict = -1;
        // Runs on the thread of the scanner-stop, in the middle of its FlStopScanner. It waits for
        // the busy scan to end, switches the fake engine to report a threat, and sends a request
        // for slot 0. Were the engines released before the library stops, that request would find
        // no engine and could not come back as blocked.
        flt.inside_next_stop_scanner = [&] {
            // The cut came before the library's stop: the busy scan has ended or is ending.
            Eventually([this] { return scan.ScansRunning() == 0; });
            {
                std::lock_guard<std::mutex> lock(scan.mutex);
                scan.scan_ms = 0;
                scan.scan_status = SCAN_STATUS_PATTERN_MATCH;
                scan.threat_name = L"Eicar.Test";
            }
            void* cell = reinterpret_cast<void*>(0x10);
            inside_verdict = Request(0, L"C:\\in\\eicar.com", &cell, &connection);
        };
        EXPECT_EQ(TRUE, scanner_stop(0, flags, &connection));
        busy.join();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(QORFLT_VERDICT_INFECTED, cut_verdict.load()) << "the scan under way was not cut";
        EXPECT_EQ(QORFLT_VERDICT_BLOCKED, inside_verdict) << "a request met an empty slot";
        EXPECT_TRUE(scan.destroyed.empty());
        EXPECT_EQ(6, CountEngines());
        {
            std::lock_guard<std::mutex> lock(scan.mutex);
            scan.scan_status = SCAN_STATUS_CLEAN;
            scan.threat_name.clear();
        }
        // Slot 1 is the one whose scan was cut. A clean answer from the same engine shows that the
        // stop request was withdrawn and does not cut the next scan as well.
        void* cell = reinterpret_cast<void*>(0x30);
        EXPECT_EQ(QORFLT_VERDICT_CLEAN, QuietRequest(1, L"C:\\in\\next.bin", &cell))
            << "the cut reached the next scan";
    }
}

// If stopping the driver fails, the scanner is not stopped either; if stopping the scanner fails,
// no restart follows. In both cases the old scanner is taken to be still running, so the
// connection keeps its engines and its started state.
TEST_F(CallbackTest, ScannerStopEndsWhereTheLibraryFails) {
    struct Case {
        uint32_t flags;
        bool driver_fails;
        std::vector<std::string> calls;
    };
    const Case cases[] = {{1, true, {"FlStopDriver"}},
                          {1, false, {"FlStopDriver", "FlStopScanner"}},
                          {0, false, {"FlStopScanner"}}};
    for (const Case& c : cases) {
        flt.calls.clear();
        flt.stop_driver_result = c.driver_fails ? -1 : 0;
        flt.stop_scanner_result = c.driver_fails ? 0 : -1;
        EXPECT_EQ(TRUE, scanner_stop(0, c.flags, &connection));
        EXPECT_EQ(c.calls, flt.FunctionCalls());
        EXPECT_TRUE(connection.IsStarted()) << "still marked as started, scanning on";
        EXPECT_EQ(6, CountEngines());
    }
    EXPECT_EQ(TRUE, scanner_stop(0, 0, nullptr));
}

// The scanner-stop callback arrives while every scanner thread is in a scan that takes longer
// to notice a stop request than the engine's grace time on release.
TEST_F(CallbackTest, ScannerStopNeverDestroysAnEngineInUse) {
    scan.scan_ms = 5000;
    scan.stop_latency_ms = 700;
    testing::internal::CaptureStdout();
    int32_t verdicts[5] = {};
    std::vector<std::thread> scanners;
    for (uint32_t index = 0; index < 5; ++index) {
        scanners.emplace_back([this, index, &verdicts] {
            void* cell = reinterpret_cast<void*>(0x100 + index);
            verdicts[index] = Request(index, L"C:\\busy.bin", &cell, &connection);
        });
    }
    for (int waited = 0; scan.ScansRunning() < 5 && waited < 5000; waited += 5) Sleep(5);
    EXPECT_EQ(5, scan.ScansRunning());

    EXPECT_EQ(TRUE, scanner_stop(0, QORFLT_STOP_KEEP_STOPPED, &connection));
    for (std::thread& scanner : scanners) scanner.join();
    testing::internal::GetCapturedStdout();

    // No instance was destroyed during a scan, and no scan ran on a destroyed one. Six destroyed
    // instances also show that the slow scans were waited for and no engine was left behind as
    // abandoned.
    EXPECT_EQ(0, scan.destroyed_while_scanning);
    EXPECT_EQ(0, scan.scans_on_dead_instance);
    EXPECT_EQ(6u, scan.destroyed.size());
    // Cut by the stop, which came after they began: denied as scans that did not complete.
    for (int32_t verdict : verdicts) EXPECT_EQ(QORFLT_VERDICT_INFECTED, verdict);
}

// The position of the last call of a library function, or -1.
int LastCall(const std::vector<std::string>& calls, const std::string& name) {
    // rend() - found is the position counted from 1. For {a, b, a} and the name a the search stops
    // at once, rend() - rbegin() is 3, and the result is index 2.
    auto found = std::find(calls.rbegin(), calls.rend(), name);
    return found == calls.rend() ? -1 : static_cast<int>(calls.rend() - found) - 1;
}

TEST_F(CallbackTest, StopWaitsForARestartUnderWayAndNoRestartFollowsIt) {
    // Manual-reset events: once set they stay set, so it does not matter whether the waiting side
    // arrives before or after the signal.
    HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The restart is held inside its FlStopScanner.
    flt.inside_next_stop_scanner = [&] {
        SetEvent(inside);
        WaitForSingleObject(release, 20000);
    };
    std::thread restart([this] { scanner_stop(0, 0, &connection); });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(inside, 20000));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        connection.Stop();
        stopped = true;
    });
    // Gives a Stop that does not wait the time to return. On a slow machine this check can miss
    // such a return, but it cannot fail wrongly.
    Sleep(300);
    EXPECT_FALSE(stopped) << "Stop returned while the restart was under way";
    SetEvent(release);
    restart.join();
    stopper.join();
    CloseHandle(inside);
    CloseHandle(release);

    EXPECT_FALSE(connection.IsStarted());
    EXPECT_EQ(0, CountEngines());
    std::vector<std::string> calls = flt.FunctionCalls();
    // The restart's FlStartScanner2 is recorded before the FlStopScanner of the waiting Stop. The
    // other order would mean that the restart had the last word and left a scanner running.
    EXPECT_LT(LastCall(calls, "FlStartScanner2"), LastCall(calls, "FlStopScanner"))
        << "the scanner was left running";

    flt.calls.clear();
    // A scanner-stop that arrives after the stop still answers TRUE, but must not call the library
    // or bring the connection back.
    EXPECT_EQ(TRUE, scanner_stop(0, 0, &connection));
    EXPECT_TRUE(flt.calls.empty()) << "a scanner-stop after the stop restarted something";
    EXPECT_FALSE(connection.IsStarted());
}

// A library that raises scanner-stop in answer to the service's own FlStopScanner, and keeps
// its promise that no callback runs once FlStopScanner has returned.
TEST_F(CallbackTest, ScannerStopRaisedByTheStopItselfNeverRestarts) {
    // SetUp has started the connection for round 0, and each later round starts it again after the
    // stop of the round before. round % 2 runs the flags 0, 1, 0, 1, 0, so both ways of stopping
    // are covered.
    for (uint32_t round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_EQ(0, connection.Start());
        }
        flt.calls.clear();
        flt.inside_next_stop_scanner = [this, round] {
            // The callback runs on its own thread and is joined before FlStopScanner returns. If
            // it waited for the Stop that is under way, the two would wait for each other forever,
            // so it has to return without restarting anything.
            std::thread([this, round] { scanner_stop(0, round % 2, &connection); }).join();
        };
        EXPECT_EQ(0, connection.Stop());
        EXPECT_FALSE(connection.IsStarted());
        EXPECT_EQ(0, CountEngines());
        EXPECT_EQ(0, flt.CountCalls("FlStartScanner2"));
    }
}

TEST_F(CallbackTest, FailedRestartIsLoggedAndRetriedUntilProtectionIsBack) {
    RecordedEvents events;
    {
        std::lock_guard<std::mutex> lock(flt.mutex);
        flt.query_result = -1;
    }
    // On a thread of its own, because the test has to mend the query while the restart is still
    // retrying. The first event shows that a try has failed, so the query is not mended too early.
    std::thread restart([this] { scanner_stop(0, 0, &connection); });
    ASSERT_TRUE(events.WaitFor(1, 20000));
    {
        std::lock_guard<std::mutex> lock(flt.mutex);
        flt.query_result = QORFLT_OK;
    }
    restart.join();
    EXPECT_TRUE(connection.IsStarted());
    EXPECT_EQ(6, CountEngines());
    std::vector<RecordedEvent> logged = events.Events();
    // One record for the failure and one for the recovery.
    ASSERT_EQ(2u, logged.size());
    EXPECT_EQ(L"Could not restart antivirus engine -1, retrying in 1 s", logged[0].text);
    EXPECT_EQ(SVC_EVENT_ENGINES_DEGRADED, logged[0].id);
    EXPECT_EQ(L"Antivirus engine restarted, protection restored", logged[1].text);
    EXPECT_EQ(SVC_EVENT_ENGINES_RESTORED, logged[1].id);
}

TEST_F(CallbackTest, StopEndsTheRetriesOfAFailingRestart) {
    RecordedEvents events;
    {
        std::lock_guard<std::mutex> lock(flt.mutex);
        flt.query_result = -1;
    }
    std::thread restart([this] { scanner_stop(0, 0, &connection); });
    ASSERT_TRUE(events.WaitFor(1, 20000));
    // The query keeps failing, so the retries would go on. Stop has to end them, otherwise the
    // join below does not return. The last event is still the one for the failure, as nothing was
    // restored.
    EXPECT_EQ(0, connection.Stop());
    restart.join();
    EXPECT_FALSE(connection.IsStarted());
    EXPECT_EQ(SVC_EVENT_ENGINES_DEGRADED, events.Events().back().id);
}

// Engines that cannot be made hold the scanner back no longer than the library's own stop and
// start: the empty slots answer from the list, keep nothing cached, and are repaired.
TEST_F(CallbackTest, RestartWithoutEnginesStartsTheScannerAndRepairsTheSlots) {
    RecordedEvents events;
    ASSERT_EQ(0, list.AddEntry("C:\\qb\\tool.exe", "T"));
    // Told to stay down first, which releases the engines; a restart later must make them.
    EXPECT_EQ(TRUE, scanner_stop(0, QORFLT_STOP_KEEP_STOPPED, &connection));
    // Makes the initialisation of all six engines fail once. The results are used up by the
    // restart, so the repair that follows succeeds without further scripting.
    scan.initialize_results.assign(MiniDriverInterface::kEngineSlots, SCAN_E_NO_DATABASE);
    flt.calls.clear();
    EXPECT_EQ(TRUE, scanner_stop(0, 0, &connection));
    // The scanner is started although no engine could be made. Waiting for engines first would
    // leave file accesses without any answer from the service for longer.
    EXPECT_EQ((std::vector<std::string>{"FlStopScanner", "FlQueryDriver", "FlStartScanner2"}),
              flt.FunctionCalls());
    EXPECT_TRUE(connection.IsStarted());
    std::vector<RecordedEvent> logged = events.Events();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(
        L"Antivirus engine restarted without all its engines -105, slots without one "
        L"answer from the black list until made anew",
        logged[0].text);
    EXPECT_EQ(SVC_EVENT_ENGINES_DEGRADED, logged[0].id);

    // Answered from the list while the slots are empty, what is not blocked denied as a scan
    // that could not be made; the repair waits a second first.
    struct Case {
        const wchar_t* path;
        int32_t verdict;
    };
    const Case cases[] = {{L"C:\\qb\\tool.exe", 2}, {L"C:\\qb\\other.exe", 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
        flt.invalidated.clear();
        void* cell = reinterpret_cast<void*>(0x10);
        // Checked before each request, because once the repair has filled the slot the answer
        // would come from a scan and prove nothing about the empty slot.
        ASSERT_EQ(0, CountEngines()) << "repaired before the check";
        EXPECT_EQ(c.verdict, QuietRequest(0, c.path, &cell));
        // An answer given without a scan must not stay in the library's cache, so the path is
        // invalidated for the blocked file and for the other one.
        EXPECT_EQ(std::vector<std::wstring>{c.path}, flt.invalidated) << "a verdict was kept";
    }
    EXPECT_TRUE(scan.scans.empty());

    ASSERT_TRUE(Eventually([this] { return CountEngines() == 6; }));
    // Seven events: the one about the restart without its engines, and one for each of the six
    // slots repaired.
    ASSERT_TRUE(events.WaitFor(7, 20000));
    logged = events.Events();
    for (int slot = 0; slot < MiniDriverInterface::kEngineSlots; ++slot) {
        std::wstring repaired =
            L"Antivirus engine of slot " + std::to_wstring(slot) + L" made anew, scanning again";
        EXPECT_EQ(1, std::count_if(logged.begin(), logged.end(),
                                   [&](const RecordedEvent& event) {
                                       return event.text == repaired &&
                                              event.id == SVC_EVENT_ENGINES_RESTORED;
                                   }))
            << slot;
    }
}

TEST_F(CallbackTest, AccessDuringEngineReplacementIsAnsweredAtOnce) {
    {
        std::lock_guard<std::mutex> lock(scan.mutex);
        // Holds the release of the engines inside the fake's destroy call, so the teardown stays
        // under way for as long as the test needs it.
        scan.destroy_held = true;
    }
    auto destroy_entered = [this] {
        std::lock_guard<std::mutex> lock(scan.mutex);
        return scan.destroy_entered;
    };
    std::thread replacing([this] { scanner_stop(0, QORFLT_STOP_KEEP_STOPPED, &connection); });
    for (int waited = 0; !destroy_entered() && waited < 20000; waited += 5) Sleep(5);
    ASSERT_TRUE(destroy_entered());

    testing::internal::CaptureStdout();
    std::future<int32_t> answer = std::async(std::launch::async, [this] {
        void* cell = reinterpret_cast<void*>(0x10);
        return Request(1, L"C:\\a.txt", &cell, &connection);
    });
    // The answer is noted first and checked later. The destroy call has to be let go before
    // anything is asserted, or a failure would leave the replacing thread stuck.
    bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> lock(scan.mutex);
        scan.destroy_held = false;
    }
    replacing.join();
    int32_t verdict = answer.get();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answered) << "the access waited for the engines' teardown";
    // The scanner was told to stay stopped, so a request without an engine is answered as clean
    // and not denied.
    EXPECT_EQ(QORFLT_VERDICT_CLEAN, verdict);
}

// Lets the engine fault on the three paths that lead into it: a scan request, a drive-root scan
// and scan-and-delete. After each the slot must hold a new engine by the time the call returns,
// and the faulted one is left alone.
TEST_F(CallbackTest, FaultingEngineIsAbandonedLoggedAndMadeAnew) {
    RecordedEvents events;
    struct Case {
        const char* name;
        int slot;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"scan request", 2,
         [this] {
             void* cell = reinterpret_cast<void*>(0x10);
             EXPECT_EQ(QORFLT_VERDICT_INFECTED, QuietRequest(2, L"C:\\a.txt", &cell));
             EXPECT_EQ(nullptr, cell);
         }},
        {"drive root", 3,
         [this] {
             wchar_t letter = L'E';
             EXPECT_EQ(1, DriveRoot(3, &letter, -1, &connection));
         }},
        {"scan and delete", MiniDriverInterface::kOnDemandSlot,
         [this] {
             CloseHandle(CreateFileA("engine_fault.exe", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
             EXPECT_EQ(-3, connection.ScanAndDeleteFile("engine_fault.exe"));
             EXPECT_TRUE(DeleteFileA("engine_fault.exe")) << "a faulted scan deletes nothing";
         }},
    };
    size_t logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int created = scan.CountCalls("CreateInstance");
        scan.scan_faults = true;
        c.call();
        scan.scan_faults = false;
        ScannerEngine* after = connection.Engines().EngineIn(c.slot);
        ASSERT_NE(nullptr, after);
        EXPECT_EQ(0u, after->FaultCode());
        // One more instance and no other: the fault replaces the engine of its own slot, and the
        // other five stay.
        EXPECT_EQ(created + 1, scan.CountCalls("CreateInstance"));
        // Each case adds one abandoned instance and one event, so the count of events so far
        // serves for both checks.
        EXPECT_EQ(logged + 1, AbandonedScanEngineInstances());
        std::vector<RecordedEvent> now = events.Events();
        ASSERT_EQ(logged + 1, now.size());
        EXPECT_EQ(L"Antivirus engine fault " + std::to_wstring(EXCEPTION_ACCESS_VIOLATION) +
                      L" in slot " + std::to_wstring(c.slot) + L", engine made anew",
                  now.back().text);
        EXPECT_EQ(SVC_EVENT_ENGINE_FAULT, now.back().id);
        logged = now.size();
    }
    // The new engine scans.
    scan.scan_status = SCAN_STATUS_PATTERN_MATCH;
    scan.threat_name = L"T";
    void* cell = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(QORFLT_VERDICT_BLOCKED, QuietRequest(2, L"C:\\b.exe", &cell));
    EXPECT_EQ(6, CountEngines());

    // A restart and a stop release every engine but call no faulted instance again.
    EXPECT_EQ(TRUE, scanner_stop(0, 0, &connection));
    EXPECT_EQ(0, connection.Stop());
    // The three faulted instances are still alive in the fake after the stop, and no other
    // instance is. So they were not destroyed, and each engine that did not fault was released.
    ASSERT_EQ(3u, scan.faulted.size());
    std::set<SCAN_INSTANCE> faulted(scan.faulted.begin(), scan.faulted.end());
    EXPECT_EQ(faulted, scan.alive);
    for (const FakeScanEngine::OptionCall& option : scan.options) {
        if (option.option == SCAN_OPT_STOP) {
            EXPECT_EQ(0u, faulted.count(option.instance)) << "stop requested";
        }
    }
}

int CountReloads(RecordedEvents& events) {
    int count = 0;
    for (const RecordedEvent& event : events.Events())
        count += event.text == L"Antivirus engine library reloaded after engine faults";
    return count;
}

// Abandoned instances keep their memory until the library is unloaded: the fault that passes the
// bound reloads it at once, not at a restart that may never come.
TEST_F(CallbackTest, FaultPastTheBoundOfAbandonedInstancesReloadsTheLibraryAtOnce) {
    RecordedEvents events;
    scan.faulting_path = L"C:\\fault.bin";
    // fault % 5 spreads the faults over the scanning slots 0 to 4; slot 5 is not reachable through
    // a scan request.
    for (uint32_t fault = 0; fault < kAbandonedInstancesBeforeReload; ++fault) {
        void* cell = reinterpret_cast<void*>(0x10);
        QuietRequest(fault % 5, scan.faulting_path.c_str(), &cell);
    }
    ASSERT_EQ(kAbandonedInstancesBeforeReload, AbandonedScanEngineInstances());
    // The count now equals the bound, and a reload needs more than that. A restart at this point
    // must therefore go by without one.
    EXPECT_EQ(TRUE, scanner_stop(0, 0, &connection));
    EXPECT_EQ(0, CountReloads(events)) << "not past the bound yet";
    const uint32_t generation = CurrentScanEngineGeneration();

    void* cell = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(QORFLT_VERDICT_INFECTED, QuietRequest(0, scan.faulting_path.c_str(), &cell));
    EXPECT_EQ(1, CountReloads(events));
    EXPECT_EQ(0u, AbandonedScanEngineInstances());
    EXPECT_NE(generation, CurrentScanEngineGeneration());
    EXPECT_TRUE(connection.IsStarted());
    // The reload makes every slot anew, not just the one that faulted. An engine of the earlier
    // generation would still belong to the unloaded library.
    for (int slot = 0; slot < MiniDriverInterface::kEngineSlots; ++slot) {
        ScannerEngine* engine = connection.Engines().EngineIn(slot);
        ASSERT_NE(nullptr, engine) << "slot " << slot;
        EXPECT_EQ(CurrentScanEngineGeneration(), engine->Generation()) << "slot " << slot;
    }
    scan.scan_status = SCAN_STATUS_PATTERN_MATCH;
    scan.threat_name = L"T";
    cell = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(QORFLT_VERDICT_BLOCKED, QuietRequest(4, L"C:\\b.exe", &cell));
}

// An access to a slot whose engine is being made after a fault waits for it and is scanned,
// whether one slot's engine is replaced or every slot's in the reload past the bound.
TEST_F(CallbackTest, AccessWaitsForTheEngineMadeAfterAFault) {
    struct Case {
        const char* name;
        uint32_t abandoned_before;
        int waiting_slot;
    };
    const Case cases[] = {
        {"replacement", 0, 2},
        {"reload after faults", kAbandonedInstancesBeforeReload, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Raises the count to the bound without real faults. The one fault sent below then goes
        // past it and sets off the reload.
        while (AbandonedScanEngineInstances() < c.abandoned_before)
            CountAbandonedScanEngineInstance();
        std::future<int32_t> waiting;
        bool answered_while_made = true;
        // The hook holds its own reference to the flag, so the flag lives as long as the hook
        // does. exchange lets the first placing in the slot through, and later ones return at
        // once.
        auto seen = std::make_shared<std::atomic<bool>>(false);
        connection.Engines().SetBeforePlacingForTesting([&, seen](int slot) {
            if (slot != c.waiting_slot || seen->exchange(true)) return;
            waiting = std::async(std::launch::async, [this, &c] {
                void* cell = reinterpret_cast<void*>(0x10);
                return Request(c.waiting_slot, L"C:\\waits.exe", &cell, &connection);
            });
            // The hook still holds back the placing, so the slot has no engine yet. A request that
            // waits is unanswered after these 300 ms; one that was answered did not wait for the
            // engine.
            answered_while_made =
                waiting.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
        });
        {
            std::lock_guard<std::mutex> lock(scan.mutex);
            scan.faulting_path = L"C:\\fault.bin";
            scan.scan_status = SCAN_STATUS_PATTERN_MATCH;
            scan.threat_name = L"T";
        }
        testing::internal::CaptureStdout();
        void* cell = reinterpret_cast<void*>(0x10);
        Request(2, L"C:\\fault.bin", &cell, &connection);
        connection.Engines().SetBeforePlacingForTesting(nullptr);
        // If the hook did not run, the future is empty and calling get on it would be undefined.
        // The ASSERT below then reports the real cause.
        const int32_t verdict = waiting.valid() ? waiting.get() : 0;
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(seen->load());
        EXPECT_FALSE(answered_while_made) << "answered without waiting for the engine";
        EXPECT_EQ(QORFLT_VERDICT_BLOCKED, verdict);
    }
}

// A scan inside another slot's engine holds the library: the reload waits for it only briefly,
// the slots scan again on the old library, and the faults that follow replace their own slot
// only, until as many faults again (or a restart once the scan has left) reload it.
TEST_F(CallbackTest, ReloadAfterFaultsHeldByAScanRetriesOnlyAfterAsManyFaultsAgain) {
    RecordedEvents events;
    scan.hanging_path = L"C:\\held.bin";
    testing::internal::CaptureStdout();
    std::future<int32_t> held = std::async(std::launch::async, [this] {
        void* cell = reinterpret_cast<void*>(0x10);
        return Request(1, L"C:\\held.bin", &cell, &connection);
    });
    ASSERT_TRUE(Eventually([this] { return scan.ScansRunning() == 1; }));
    scan.faulting_path = L"C:\\fault.bin";
    auto fault_in = [this](uint32_t index) {
        void* cell = reinterpret_cast<void*>(0x10);
        Request(index, scan.faulting_path.c_str(), &cell, &connection);
    };
    // The <= sends one fault more than the bound, so the last one calls for the reload, which the
    // scan held in slot 1 prevents. Six engines afterwards show that the slots were filled again
    // on the old library.
    for (uint32_t fault = 0; fault <= kAbandonedInstancesBeforeReload; ++fault) fault_in(0);
    EXPECT_EQ(0, CountReloads(events)) << "reloaded under a scan";
    EXPECT_EQ(6, CountEngines());

    int made = scan.CountCalls("CreateInstance");
    // One fault less than the bound. Each may create exactly one instance; six at once would mean
    // that the failed reload was tried again at every fault.
    for (uint32_t fault = 1; fault < kAbandonedInstancesBeforeReload; ++fault) {
        fault_in(2);
        EXPECT_EQ(made + static_cast<int>(fault), scan.CountCalls("CreateInstance"))
            << "every slot made anew again at fault " << fault;
    }
    {
        std::lock_guard<std::mutex> lock(scan.mutex);
        scan.hang_released = true;
    }
    EXPECT_EQ(6, held.get());
    // With the loop above this is as many faults again as the bound allows, and the held scan has
    // returned, so the reload goes through now.
    fault_in(2);
    EXPECT_EQ(1, CountReloads(events));
    EXPECT_EQ(0u, AbandonedScanEngineInstances());
    EXPECT_EQ(6, CountEngines());
    testing::internal::GetCapturedStdout();
}

TEST_F(CallbackTest, SlotWhoseEngineCouldNotBeMadeAnewIsRetriedUntilItScans) {
    struct Case {
        const char* name;
        int slot;
        std::function<void()> fault;
        std::function<bool()> scans;  // false: answered without a scan
    };
    const Case cases[] = {
        {"scanning slot", 2,
         [this] {
             scan.faulting_path = L"C:\\fault.bin";
             void* cell = reinterpret_cast<void*>(0x10);
             QuietRequest(2, L"C:\\fault.bin", &cell);
         },
         [this] {
             // The growth of the scan record tells whether the engine was used. The verdict alone
             // would not say why a file was denied.
             size_t scans = scan.scans.size();
             void* cell = reinterpret_cast<void*>(0x10);
             const int32_t verdict = QuietRequest(2, L"C:\\a.txt", &cell);
             const bool scanned = scan.scans.size() > scans;
             // Without its engine the slot cannot clear the file.
             EXPECT_EQ(scanned ? QORFLT_VERDICT_CLEAN : QORFLT_VERDICT_INFECTED, verdict);
             return scanned;
         }},
        {"on-demand slot", MiniDriverInterface::kOnDemandSlot,
         [this] {
             scan.faulting_path = ScratchFile(L"slot_fault.bin");
             connection.ScanAndDeleteFile("slot_fault.bin");
         },
         [this] { return connection.ScanAndDeleteFile("C:\\a.txt") != -2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedEvents events;
        // Creating an instance fails from here on, so the fault below empties the slot and the
        // replacement cannot fill it.
        scan.create_result = SCAN_E_FAILURE;
        c.fault();
        EXPECT_EQ(nullptr, connection.Engines().EngineIn(c.slot));
        EXPECT_FALSE(c.scans());
        // Retried while it fails, and logged once.
        int tried = scan.CountCalls("CreateInstance");
        EXPECT_TRUE(Eventually([&] { return scan.CountCalls("CreateInstance") > tried; }));
        EXPECT_FALSE(c.scans());

        scan.create_result = SCAN_OK;
        ASSERT_TRUE(events.WaitFor(2, 20000));
        std::vector<RecordedEvent> logged = events.Events();
        // Two events per case, however many tries were made in between: one for the fault and one
        // for the slot scanning again. The recorder is made inside the loop, so the events of the
        // other case do not count here.
        ASSERT_EQ(2u, logged.size());
        EXPECT_EQ(L"Antivirus engine fault " + std::to_wstring(EXCEPTION_ACCESS_VIOLATION) +
                      L" in slot " + std::to_wstring(c.slot) +
                      L", engine could not be made anew, retrying",
                  logged[0].text);
        EXPECT_EQ(SVC_EVENT_ENGINE_FAULT, logged[0].id);
        EXPECT_EQ(
            L"Antivirus engine of slot " + std::to_wstring(c.slot) + L" made anew, scanning again",
            logged[1].text);
        EXPECT_EQ(SVC_EVENT_ENGINES_RESTORED, logged[1].id);
        EXPECT_TRUE(c.scans());
        EXPECT_EQ(6, CountEngines());
    }
}

TEST_F(CallbackTest, StopEndsTheRetriesOfASlot) {
    scan.faulting_path = L"C:\\fault.bin";
    scan.create_result = SCAN_E_FAILURE;
    void* cell = reinterpret_cast<void*>(0x10);
    QuietRequest(1, L"C:\\fault.bin", &cell);
    int tried = scan.CountCalls("CreateInstance");
    // Proves that the repair is retrying before the stop is called. Otherwise the silence checked
    // afterwards would say nothing.
    ASSERT_TRUE(Eventually([&] { return scan.CountCalls("CreateInstance") > tried; }));

    EXPECT_EQ(0, connection.Stop());
    tried = scan.CountCalls("CreateInstance");
    // Three times the first delay, so that a retry still pending at the stop has time to show
    // itself.
    Sleep(3 * MiniDriverInterface::kFirstRetryDelayMs);
    EXPECT_EQ(tried, scan.CountCalls("CreateInstance")) << "retried after the stop";
    EXPECT_EQ(0, CountEngines());
}

// A worker's fault on the on-demand engine is being repaired when a scanner-stop restart begins;
// the worker puts its new engine in while the restart makes the table.
TEST_F(CallbackTest, RestartKeepsAnEnginePutInWhileItMadeTheTable) {
    HANDLE restart_making = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go_on = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread restart;
    scan.faulting_path = ScratchFile(L"restart_fault.bin");
    // Two hooks one after the other. The first CreateInstance is the worker's, which replaces the
    // faulted engine; it arms the second hook, starts the restart and waits until that restart is
    // itself inside CreateInstance. The worker then goes on and places its engine while the
    // restart is held.
    scan.inside_next_create_instance = [&] {
        {
            std::lock_guard<std::mutex> lock(scan.mutex);
            scan.inside_next_create_instance = [&] {
                SetEvent(restart_making);
                WaitForSingleObject(go_on, 20000);
            };
        }
        restart = std::thread([this] { scanner_stop(0, 0, &connection); });
        WaitForSingleObject(restart_making, 20000);
    };
    std::thread worker([this] { connection.ScanAndDeleteFile("restart_fault.bin"); });
    // The worker is joined before the restart is let go, so its engine is in the slot by the time
    // the restart comes to fill the table.
    worker.join();
    SetEvent(go_on);
    restart.join();
    CloseHandle(restart_making);
    CloseHandle(go_on);

    EXPECT_TRUE(connection.IsStarted());
    EXPECT_EQ(6, CountEngines());
    EXPECT_EQ(0, connection.Stop());
    // After the stop just the faulted instance may be alive. Any other would be an engine that was
    // overwritten in its slot, so that nothing released it.
    EXPECT_EQ(std::set<SCAN_INSTANCE>(scan.faulted.begin(), scan.faulted.end()), scan.alive)
        << "an engine was lost from the table";
}

TEST_F(CallbackTest, ReplacingAFaultedEngineWaitsForNoScanOnAnotherSlot) {
    // The scan lasts 60 s and the replacement is given 20 s, so a replacement that waits for the
    // other slot cannot pass by luck.
    scan.scan_ms = 60000;
    scan.faulting_path = L"C:\\fault.bin";
    testing::internal::CaptureStdout();
    std::thread long_scan([this] {
        void* cell = reinterpret_cast<void*>(0x10);
        Request(1, L"C:\\long.bin", &cell, &connection);
    });
    ASSERT_TRUE(Eventually([this] { return scan.ScansRunning() == 1; }));
    std::future<int32_t> faulted = std::async(std::launch::async, [this] {
        void* cell = reinterpret_cast<void*>(0x10);
        return Request(2, L"C:\\fault.bin", &cell, &connection);
    });
    bool replaced = faulted.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Read before the cancel. The value 1 shows that the long scan was still running when the
    // replacement was done.
    int still_scanning = scan.ScansRunning();
    EXPECT_EQ(TRUE, cancel(1, 0, 0, &connection));
    long_scan.join();
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(replaced) << "the replacement waited for the scan on slot 1";
    EXPECT_EQ(1, still_scanning);
    EXPECT_EQ(QORFLT_VERDICT_INFECTED, faulted.get());
    EXPECT_EQ(6, CountEngines());
}

TEST_F(CallbackTest, NoExceptionLeavesAScanRequest) {
    void* cell = reinterpret_cast<void*>(0x10);
    // Fails the allocations of this thread, on which the request runs too. The switch is cleared
    // before the EXPECT, because googletest itself allocates.
    t_fail_allocations = true;
    int32_t verdict = Request(0, L"C:\\a.txt", &cell, &connection);
    t_fail_allocations = false;
    EXPECT_EQ(QORFLT_VERDICT_INFECTED, verdict);
}

// A blocked file is denied on every answer, scanned or not; any other file whose scan did not
// complete is denied too, or allowed where the administrator chose availability. An answer
// without a completed scan makes the library forget the file's verdict, so the next access asks
// again.
TEST_F(CallbackTest, FailedScansAreDeniedUnlessTheAdministratorChoseOtherwise) {
    struct Case {
        const char* name;
        uint32_t index;
        bool handle_given;
        std::function<void()> arrange;
        int32_t denied;   // the verdict of an unlisted file, DenyOnScanFailure 1 (the default)
        int32_t allowed;  // the same, DenyOnScanFailure 0
    };
    const Case cases[] = {
        {"no handle", 0, false, [] {}, 10, 6},
        {"thread index 5", 5, true, [] {}, 10, 6},
        {"engine cannot read", 1, true, [this] { scan.scan_result = SCAN_E_READ_FAILED; }, 10, 6},
        {"engine call fails", 1, true, [this] { scan.scan_result = SCAN_E_FAILURE; }, 10, 6},
        {"engine throws", 1, true, [this] { scan.scan_throws = true; }, 10, 6},
        {"engine faults", 1, true, [this] { scan.scan_faults = true; }, 10, 6},
        {"scan stopped", 1, true, [this] { scan.scan_status = SCAN_STATUS_STOPPED; }, 10, 6},
        {"odd status", 1, true, [this] { scan.scan_status = 7; }, 1, 1},
        {"memory out before the scan", 1, true, [] { t_fail_allocations = true; }, 10, 6},
        // Told that scanning has ended for good: the documented answer, whatever the setting.
        {"scanner kept stopped", 1, true,
         [this] { scanner_stop(0, QORFLT_STOP_KEEP_STOPPED, &connection); }, 6, 6},
    };
    ASSERT_EQ(0, list.AddEntry("C:\\qb\\tool.exe", "T"));
    const wchar_t* const blocked = L"C:\\qb\\tool.exe";
    for (bool deny : {true, false}) {
        SetOnAccessDenyOnScanFailure(deny);
        for (const Case& c : cases) {
            for (const wchar_t* path : {blocked, L"C:\\qb\\other.exe"}) {
                SCOPED_TRACE(std::string(c.name) + " " +
                             testing::PrintToString(std::wstring(path)) +
                             (deny ? " deny" : " allow"));
                // The case that keeps the scanner stopped ends with a Stop, so the request after
                // it needs a new start.
                if (!connection.IsStarted()) {
                    ASSERT_EQ(0, connection.Start());
                }
                flt.invalidated.clear();
                flt.invalidations = 0;
                void* cell = reinterpret_cast<void*>(0x10);
                testing::internal::CaptureStdout();
                // Arranged after the capture has begun, because the memory case makes every
                // allocation of this thread fail from here until the request has returned.
                c.arrange();
                int32_t verdict =
                    Request(c.index, path, c.handle_given ? &cell : nullptr, &connection);
                t_fail_allocations = false;
                testing::internal::GetCapturedStdout();
                scan.scan_result = SCAN_OK;
                scan.scan_throws = false;
                scan.scan_faults = false;
                scan.scan_status = SCAN_STATUS_CLEAN;
                const int32_t unlisted = deny ? c.denied : c.allowed;
                // A listed file is blocked even after the scanner was told to stay stopped, where
                // an unlisted one is answered with 6 under either setting.
                EXPECT_EQ(path == blocked ? QORFLT_VERDICT_BLOCKED : unlisted, verdict);
                EXPECT_EQ(1, flt.invalidations);
                // Where memory ran out the fake could not record the path.
                if (!flt.invalidated.empty()) {
                    EXPECT_EQ(std::vector<std::wstring>{path}, flt.invalidated);
                }
                // The scanner kept stopped is started again for the next case.
                if (connection.Engines().EngineIn(1) == nullptr) connection.Stop();
            }
        }
    }
    // The setting is not part of the fixture and would reach the tests that run afterwards, so the
    // default is put back.
    SetOnAccessDenyOnScanFailure(true);
    // No context: no list to ask, and nothing kept either.
    flt.invalidated.clear();
    void* cell = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(QORFLT_VERDICT_INFECTED, Request(0, L"C:\\qb\\tool.exe", &cell, nullptr));
    EXPECT_EQ(std::vector<std::wstring>{L"C:\\qb\\tool.exe"}, flt.invalidated);
}

// A start after the scanner was kept stopped scans again, and a failed scan is denied again.
TEST_F(CallbackTest, StartAfterTheScannerWasKeptStoppedDeniesFailedScansAgain) {
    EXPECT_EQ(TRUE, scanner_stop(0, QORFLT_STOP_KEEP_STOPPED, &connection));
    void* cell = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(QORFLT_VERDICT_CLEAN, QuietRequest(1, L"C:\\a.txt", &cell));
    // The connection still counts as started after the keep-stopped call, and a second Start would
    // be refused with -3, so it has to be stopped first.
    connection.Stop();
    ASSERT_EQ(0, connection.Start());
    scan.scan_result = SCAN_E_READ_FAILED;
    cell = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(QORFLT_VERDICT_INFECTED, QuietRequest(1, L"C:\\a.txt", &cell));
}

// The list outranks the scan both ways: a blocked path is denied with 2 although its scan was
// clean, and a released path gives 1 although its scan found a threat. These scans were completed,
// so no path is invalidated and the library may keep the verdicts.
TEST_F(CallbackTest, VerdictsOfCompletedScansAreLeftToTheLibrary) {
    struct Case {
        const char* name;
        uint32_t status;
        const wchar_t* threat;
        const wchar_t* path;
        int32_t verdict;
    };
    ASSERT_EQ(0, list.AddEntry("C:\\blocked.exe", "T"));
    ASSERT_EQ(0, list.AddEntry("C:\\released.exe", "T"));
    ASSERT_EQ(0, list.ReleaseEntry("C:\\released.exe"));
    const Case cases[] = {
        {"clean", SCAN_STATUS_CLEAN, nullptr, L"C:\\clean.txt", 6},
        {"clean but blocked", SCAN_STATUS_CLEAN, nullptr, L"C:\\blocked.exe", 2},
        {"infected", SCAN_STATUS_PATTERN_MATCH, L"T", L"C:\\new.exe", 2},
        {"released for it", SCAN_STATUS_HASH_MATCH, L"T", L"C:\\released.exe", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scan.scan_status = c.status;
        scan.threat_name = c.threat ? c.threat : L"";
        void* cell = reinterpret_cast<void*>(0x10);
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.verdict, Request(0, c.path, &cell, &connection));
        testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(flt.invalidated.empty());
}

// Memory that runs out while an infected file is decided denies it, adds nothing and keeps the
// answer out of the library's cache; the trace, which comes after the verdict, is left out.
TEST_F(CallbackTest, InfectedFileIsDeniedWhenMemoryRunsOutAfterItsScan) {
    scan.scan_status = SCAN_STATUS_PATTERN_MATCH;
    scan.threat_name = L"Eicar.Test";  // converted inline: the list is what runs out
    // Set at the moment the engine's scan returns, on the thread that scans. What was allocated
    // before succeeds, and the first allocation of the decision fails.
    scan.as_scan_returns = [] { t_fail_allocations = true; };
    void* cell = reinterpret_cast<void*>(0x10);
    testing::internal::CaptureStdout();
    int32_t verdict = Request(0, L"C:\\in\\eicar.com", &cell, &connection);
    t_fail_allocations = false;
    std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(QORFLT_VERDICT_INFECTED, verdict);
    EXPECT_EQ(0u, list.GetEntryCount());
    EXPECT_EQ("", trace);
    // The handle was taken out of the cell even though the request ran out of memory.
    EXPECT_EQ(nullptr, cell);
}

TEST_F(CallbackTest, ScanAndDeleteRequestsTakeTurnsOnTheOnDemandEngine) {
    // 100 ms per scan makes the four calls overlap unless they are kept apart. Two scans at once
    // on the on-demand instance would raise the count checked below.
    scan.scan_ms = 100;
    scan.scan_status = SCAN_STATUS_DONE;
    scan.threat_name = L"Eicar.Test";
    const int kCallers = 4;
    // Starts at 1, so a caller that did not write its result cannot pass for a success, which is
    // 0.
    int32_t results[kCallers] = {1, 1, 1, 1};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        std::string name = "take_turns_" + std::to_string(i) + ".bin";
        CloseHandle(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        callers.emplace_back(
            [this, i, name, &results] { results[i] = connection.ScanAndDeleteFile(name.c_str()); });
    }
    for (std::thread& caller : callers) caller.join();

    EXPECT_EQ(1, scan.most_scans_at_once_on_one_instance);
    EXPECT_EQ(static_cast<size_t>(kCallers), scan.scans.size());
    for (const FakeScanEngine::ScanCall& scanned : scan.scans)
        EXPECT_EQ(InstanceOf(MiniDriverInterface::kOnDemandSlot), scanned.instance);
    for (int32_t result : results) EXPECT_EQ(0, result);
}

TEST_F(FilterTest, ScanAndDeleteFile) {
    EXPECT_EQ(-1, connection.ScanAndDeleteFile(nullptr));
    EXPECT_EQ(-2, connection.ScanAndDeleteFile("a.bin")) << "no engines yet";
    ASSERT_EQ(0, connection.Start());
    ScannerEngine* on_demand = connection.Engines().EngineIn(MiniDriverInterface::kOnDemandSlot);
    // -1 means that no action is set yet. The first scan-and-delete sets ACTION_DELETE, and the
    // loop finds it still set after each call, whether the file was deleted or not.
    EXPECT_EQ(-1, on_demand->GetAction());

    struct Case {
        SCAN_RESULT scan_result;
        uint32_t status;
        const wchar_t* threat;
        int32_t code;
    };
    // Only an infected status deletes; a threat name with any other status leaves the file and
    // answers as a failed scan.
    const Case cases[] = {
        {SCAN_OK, SCAN_STATUS_DONE, L"T", 0},          {SCAN_OK, SCAN_STATUS_FAILED, L"T", -5},
        {SCAN_OK, SCAN_STATUS_PATTERN_MATCH, L"T", 0}, {SCAN_OK, SCAN_STATUS_CLEAN, nullptr, -3},
        {SCAN_OK, SCAN_STATUS_STOPPED, L"T", -5},      {SCAN_E_FAILURE, SCAN_STATUS_DONE, L"T", -3},
        {SCAN_OK, SCAN_STATUS_CLEAN, L"T", -5},        {SCAN_OK, 7, L"T", -5},
    };
    for (const Case& c : cases) {
        scan.scan_result = c.scan_result;
        scan.scan_status = c.status;
        scan.threat_name = c.threat ? c.threat : L"";
        // Made anew for every case, since the cases with code 0 delete it. The handle is closed
        // before the call, because with share mode 0 the scan could not open the file.
        HANDLE file = CreateFileA("scan_delete.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        CloseHandle(file);
        EXPECT_EQ(c.code, connection.ScanAndDeleteFile("scan_delete.bin"));
        bool deleted = GetFileAttributesA("scan_delete.bin") == INVALID_FILE_ATTRIBUTES;
        // The file is gone exactly when the code is 0; with -3 or -5 it must still be there.
        EXPECT_EQ(c.code == 0, deleted) << c.status;
        EXPECT_EQ(ScannerEngine::ACTION_DELETE, on_demand->GetAction());
        DeleteFileA("scan_delete.bin");
    }
}

// A path with a wildcard could match several files, so it is refused with -6 before the engine is
// asked. The character < counts too, as Windows treats it as a wildcard in file searches.
TEST_F(FilterTest, ScanAndDeleteRefusesAPathThatNamesNoOneFile) {
    ASSERT_EQ(0, connection.Start());
    for (const char* path : {"C:\\in\\?.exe", "C:\\in\\*.exe", "C:\\in\\a<b.exe"})
        EXPECT_EQ(-6, connection.ScanAndDeleteFile(path)) << path;
    EXPECT_TRUE(scan.scans.empty());
}

// The <= goes one past the bound: if the bound were 8, the loop would end at 9. It raises the
// count alone, without a fault or an instance, so the next real fault or a restart that empties
// the table finds a reload due.
void MakeLibraryReloadDue() {
    while (AbandonedScanEngineInstances() <= kAbandonedInstancesBeforeReload)
        CountAbandonedScanEngineInstance();
}

// A reload after faults takes every engine out, the one still scanning too; a cancel for that
// scanner thread must still reach the scan, which runs on the engine taken out.
TEST_F(CallbackTest, CancelReachesAScanWhoseEngineAReloadAfterFaultsTookOut) {
    {
        std::lock_guard<std::mutex> lock(scan.mutex);
        scan.scan_ms = 20000;
    }
    testing::internal::CaptureStdout();
    std::future<int32_t> busy = std::async(std::launch::async, [this] {
        void* cell = reinterpret_cast<void*>(0x10);
        return Request(1, L"C:\\busy.bin", &cell, &connection);
    });
    ASSERT_TRUE(Eventually([this] { return scan.ScansRunning() == 1; }));
    // Noted before the reload, because InstanceOf works from the newest six instances and names
    // the new engine of slot 1 afterwards.
    const SCAN_INSTANCE busy_instance = InstanceOf(1);
    MakeLibraryReloadDue();
    scan.faulting_path = L"C:\\fault.bin";
    void* cell = reinterpret_cast<void*>(0x10);
    Request(0, scan.faulting_path.c_str(), &cell, &connection);
    // Without the reload the scan would still run on the engine in its slot, and the cancel below
    // would prove nothing.
    ASSERT_NE(busy_instance, InstanceOf(1)) << "the reload after faults did not make slot 1 anew";

    EXPECT_EQ(TRUE, cancel(1, 0, 0, &connection));
    const bool cut = busy.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(cut) << "the cancel did not reach the scan on the engine taken out";
    {
        std::lock_guard<std::mutex> lock(scan.mutex);
        scan.scan_ms = 0;
    }
    EXPECT_EQ(QORFLT_VERDICT_INFECTED, busy.get()) << "a cut scan is denied";
    testing::internal::GetCapturedStdout();
}

// A replacement is held between making its engine and placing it while a restart reloads the
// library and cannot make the engine of that slot: the engine of the unloaded library must not
// take the free slot, which the repair fills with one of the new library.
TEST_F(CallbackTest, EngineOfAnUnloadedLibraryIsNeverPlaced) {
    RecordedEvents events;
    const uint32_t old_generation = CurrentScanEngineGeneration();
    auto held = std::make_shared<std::atomic<bool>>(false);
    // Runs after the replacement for slot 2 was made on the old library and before it is placed.
    // The exchange lets it act once, as the restart inside places engines too and would come here
    // again.
    connection.Engines().SetBeforePlacingForTesting([this, held](int slot) {
        if (slot != 2 || held->exchange(true)) return;
        // Due only now: the fault itself must replace its slot, not reload the library.
        MakeLibraryReloadDue();
        {
            std::lock_guard<std::mutex> lock(scan.mutex);
            // The third result belongs to slot 2, so the restart leaves just that slot empty. The
            // replacement held back here would then find a free place.
            scan.initialize_results = {SCAN_OK, SCAN_OK, SCAN_E_NO_DATABASE};
        }
        // A restart keeps the engines it has; one after a stop that kept the scanner down
        // finds the table empty and reloads.
        std::thread([this] {
            scanner_stop(0, QORFLT_STOP_KEEP_STOPPED, &connection);
            scanner_stop(0, 0, &connection);
        }).join();
    });
    scan.faulting_path = L"C:\\fault.bin";
    void* cell = reinterpret_cast<void*>(0x10);
    QuietRequest(2, L"C:\\fault.bin", &cell);

    // Makes sure that the situation came about at all: the hook ran and the library was reloaded.
    // If not, the checks below would pass without testing anything.
    ASSERT_TRUE(held->load());
    ASSERT_NE(old_generation, CurrentScanEngineGeneration()) << "the restart did not reload";
    // The repair waits a second before its first try.
    ScannerEngine* placed = connection.Engines().EngineIn(2);
    EXPECT_EQ(nullptr, placed);
    if (placed) {
        EXPECT_EQ(CurrentScanEngineGeneration(), placed->Generation());
    }
    std::vector<RecordedEvent> logged = events.Events();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const RecordedEvent& event) {
        return event.text == L"Antivirus engine fault " +
                                 std::to_wstring(EXCEPTION_ACCESS_VIOLATION) +
                                 L" in slot 2, engine could not be made anew, retrying";
    }));

    ASSERT_TRUE(Eventually([this] { return connection.Engines().EngineIn(2) != nullptr; }));
    // The slot was filled by the repair, with an engine of the library now loaded. The request
    // below shows that it scans.
    EXPECT_EQ(CurrentScanEngineGeneration(), connection.Engines().EngineIn(2)->Generation());
    scan.scan_status = SCAN_STATUS_PATTERN_MATCH;
    scan.threat_name = L"T";
    cell = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(QORFLT_VERDICT_BLOCKED, QuietRequest(2, L"C:\\b.exe", &cell));
}

// Wherever memory runs out while a faulted engine is replaced, the slot scans again: it was
// marked for repair before the first allocation, and an access to it starts a repair thread
// that could not start.
TEST_F(CallbackTest, SlotIsRepairedWhereverMemoryRunsOutInItsReplacement) {
    RecordedEvents events;
    scan.faulting_path = L"C:\\fault.bin";
    // Up to 400 tries with 50 ms between them, about 20 s. Each try sends a request, because an
    // access is what starts a repair thread that could not start before.
    auto scans_again = [this] {
        for (int tries = 0; tries < 400; ++tries) {
            void* cell = reinterpret_cast<void*>(0x10);
            QuietRequest(2, L"C:\\a.txt", &cell);
            if (connection.Engines().EngineIn(2)) return true;
            Sleep(50);
        }
        return false;
    };
    bool every_point = false;
    // Each round lets one more allocation succeed: round 1 fails from the first on, round 2 from
    // the second on. The loop ends with the round in which none failed, since by then every
    // allocation of the replacement has been stepped over.
    for (int nth = 1; !every_point && nth < 100; ++nth) {
        SCOPED_TRACE(nth);
        // Sets the countdown at the fault itself, on the faulting thread, so that allocations made
        // before the fault are not counted.
        scan.as_scan_faults = [nth] {
            t_allocation_failed = false;
            t_allocations_until_failure = nth;
        };
        void* cell = reinterpret_cast<void*>(0x10);
        testing::internal::CaptureStdout();
        const int32_t verdict = Request(2, L"C:\\fault.bin", &cell, &connection);
        every_point = !t_allocation_failed;
        // Switched off before the captured output is fetched and the checks run, as both allocate
        // on this thread.
        t_allocations_until_failure = 0;
        t_allocation_failed = false;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(QORFLT_VERDICT_INFECTED, verdict);
        ASSERT_TRUE(scans_again());
    }
    EXPECT_TRUE(every_point) << "the replacement allocates more often than stepped over";
}

// A scan that never returns holds only its own slot: other slots keep scanning, a restart and
// the stop end within the release bound and name the slot they abandoned, the library is not
// reloaded under the stuck call, and the abandoned engine is never called again.
TEST_F(CallbackTest, StuckEngineHoldsOnlyItsOwnSlot) {
    RecordedEvents events;
    // A reload is due before the restart begins. The unchanged generation below therefore shows
    // that the stuck call held it back, and not that there was no reason for it.
    MakeLibraryReloadDue();
    const uint32_t abandoned_before = AbandonedScanEngineInstances();
    const uint32_t generation = CurrentScanEngineGeneration();
    const SCAN_INSTANCE stuck_instance = InstanceOf(1);
    scan.hanging_path = L"C:\\stuck.bin";
    const auto bound = std::chrono::milliseconds(EngineTable::kReleaseWaitMs + 15000);
    testing::internal::CaptureStdout();
    auto request = [this](uint32_t index, const wchar_t* path) {
        return std::async(std::launch::async, [this, index, path] {
            void* cell = reinterpret_cast<void*>(0x10);
            return Request(index, path, &cell, &connection);
        });
    };
    auto abandoned_logged = [&events](int slot) {
        std::wstring text = L"Antivirus engine of slot " + std::to_wstring(slot) +
                            L" did not return from a scan, abandoned";
        std::vector<RecordedEvent> logged = events.Events();
        return std::count_if(logged.begin(), logged.end(), [&](const RecordedEvent& event) {
            return event.text == text && event.id == SVC_EVENT_ENGINE_FAULT;
        });
    };
    // True when the request is answered in time, is clean, and made exactly one scan call. Without
    // that count a clean answer given without an engine would pass as well.
    auto scans_on = [&](uint32_t index) {
        int scanned = scan.CountCalls("ScanObjectByHandle");
        std::future<int32_t> answer = request(index, L"C:\\a.txt");
        return answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
               answer.get() == QORFLT_VERDICT_CLEAN &&
               scan.CountCalls("ScanObjectByHandle") == scanned + 1;
    };

    std::future<int32_t> first = request(1, L"C:\\stuck.bin");
    ASSERT_TRUE(Eventually([this] { return scan.ScansRunning() == 1; }));
    EXPECT_TRUE(scans_on(3));

    std::future<uint8_t> restart =
        std::async(std::launch::async, [this] { return scanner_stop(0, 0, &connection); });
    ASSERT_EQ(std::future_status::ready, restart.wait_for(bound)) << "the restart hung";
    EXPECT_EQ(1, abandoned_logged(1));
    EXPECT_EQ(generation, CurrentScanEngineGeneration()) << "reloaded under the stuck call";
    EXPECT_TRUE(connection.IsStarted());
    // Slot 1 has an engine again although its old one is still inside the scan: the restart left
    // the stuck engine behind and made a new one for the slot.
    EXPECT_EQ(6, CountEngines());
    EXPECT_TRUE(scans_on(1));

    std::future<int32_t> second = request(4, L"C:\\stuck.bin");
    ASSERT_TRUE(Eventually([this] { return scan.ScansRunning() == 2; }));
    std::future<int32_t> stop =
        std::async(std::launch::async, [this] { return connection.Stop(); });
    ASSERT_EQ(std::future_status::ready, stop.wait_for(bound)) << "the stop hung";
    EXPECT_EQ(0, stop.get());
    EXPECT_EQ(1, abandoned_logged(4));
    // Still one event for slot 1. The stop met the new engine there, which was free, and had to
    // abandon just the engine stuck in slot 4.
    EXPECT_EQ(1, abandoned_logged(1)) << "the engine of the restart was abandoned again";

    {
        std::lock_guard<std::mutex> lock(scan.mutex);
        scan.hang_released = true;
    }
    // Both stuck scans come back and finish with their own result. The threads have to end before
    // the fixture, whose connection they use, is destroyed.
    EXPECT_EQ(6, first.get());
    EXPECT_EQ(6, second.get());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(abandoned_before + 2, AbandonedScanEngineInstances());
    EXPECT_EQ(0, scan.destroyed_while_scanning);
    std::lock_guard<std::mutex> lock(scan.mutex);
    for (const FakeScanEngine::OptionCall& call : scan.options) {
        // Writing 0 to the stop option is how a stop request is withdrawn after a scan. On the
        // abandoned instance this must be left out, as the library may no longer be called for it.
        EXPECT_FALSE(call.instance == stuck_instance && call.option == SCAN_OPT_STOP &&
                     call.value == 0)
            << "the abandoned engine was called after its scan came back";
    }
    EXPECT_EQ(1u, scan.alive.count(stuck_instance)) << "the abandoned engine was destroyed";
}

// A reload renews the engines while slot 2's engine is inside a scan: that one ends its scan on
// the old engine, which is released once it leaves, and every slot scans on a new engine.
// Engines replaced by others (a renewal, a repair) undo their initialisation like the rest, so
// that the library confirms its shutdown at the stop and the table goes. (A faulted one is
// abandoned instead, and freed with the library's next reload.)
TEST_F(CallbackTest, ReplacedEnginesLeaveTheLibraryFreeToShutDown) {
    for (int renewal = 0; renewal < 2; ++renewal) {
        // 0x3F has the bits 0 to 5 set, one for each of the six slots. The second round replaces
        // engines that came from a renewal themselves.
        ASSERT_EQ(0x3Fu, connection.Engines().RenewEngines().renewed);
    }
    connection.Stop();
    EXPECT_EQ(0, scan.initialized) << "initialisations left undone";
    EXPECT_FALSE(connection.Engines().Exists());
}

TEST_F(CallbackTest, RenewalReplacesEveryEngineAndFreesAHeldOneWhenItsScanLeaves) {
    SCAN_INSTANCE old[MiniDriverInterface::kEngineSlots];
    // The old instances are noted first, because InstanceOf names the new ones once the renewal is
    // done.
    for (int slot = 0; slot < MiniDriverInterface::kEngineSlots; ++slot)
        old[slot] = InstanceOf(slot);
    const uint32_t abandoned_before = AbandonedScanEngineInstances();
    scan.hanging_path = L"C:\\held.bin";
    testing::internal::CaptureStdout();
    std::future<int32_t> held = std::async(std::launch::async, [this] {
        void* cell = reinterpret_cast<void*>(0x10);
        return Request(2, L"C:\\held.bin", &cell, &connection);
    });
    ASSERT_TRUE(Eventually([this] { return scan.ScansRunning() == 1; }));

    const EngineTable::Renewal renewal = connection.Engines().RenewEngines();
    EXPECT_EQ(0x3Fu, renewal.renewed);
    EXPECT_EQ(0u, renewal.failed);
    {
        std::lock_guard<std::mutex> lock(scan.mutex);
        // Only the old engine of slot 2 is still alive, because its scan has not returned; the
        // other five were released during the renewal. With the six new ones that makes seven.
        for (int slot = 0; slot < MiniDriverInterface::kEngineSlots; ++slot)
            EXPECT_EQ(slot == 2 ? 1u : 0u, scan.alive.count(old[slot])) << "slot " << slot;
        EXPECT_EQ(7u, scan.alive.size()) << "six new engines and the held one";
        scan.hang_released = true;
    }
    EXPECT_EQ(6, held.get());
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(scan.mutex);
        return scan.alive.count(old[2]) == 0;
    })) << "the held engine was not released after its scan";
    void* cell = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(QORFLT_VERDICT_CLEAN, Request(2, L"C:\\next.bin", &cell, &connection));
    testing::internal::GetCapturedStdout();

    ASSERT_EQ(2u, scan.scans.size());
    EXPECT_EQ(old[2], scan.scans[0].instance);
    EXPECT_EQ(InstanceOf(2), scan.scans[1].instance) << "the next use got no new engine";
    EXPECT_EQ(0, scan.destroyed_while_scanning);
    EXPECT_EQ(0, scan.scans_on_dead_instance);
    // The held engine was released in the normal way once its scan had left, and was not counted
    // as abandoned.
    EXPECT_EQ(abandoned_before, AbandonedScanEngineInstances());
    EXPECT_EQ(6, CountEngines());
}

// An engine that cannot be made anew, for a scanning slot or the on-demand one, leaves that
// slot's engine in place; the other slots are renewed.
TEST_F(CallbackTest, SlotWhoseNewEngineFailsKeepsItsOldEngine) {
    struct Case {
        const char* name;
        int slot;
        SCAN_RESULT failure;
        int32_t code;
    };
    const Case cases[] = {
        {"scanning slot, malformed database", 3, SCAN_E_BAD_DATABASE, -106},
        {"on-demand slot, no database", MiniDriverInterface::kOnDemandSlot, SCAN_E_NO_DATABASE,
         -105},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScannerEngine* before[MiniDriverInterface::kEngineSlots];
        for (int slot = 0; slot < MiniDriverInterface::kEngineSlots; ++slot)
            before[slot] = connection.Engines().EngineIn(slot);
        {
            std::lock_guard<std::mutex> lock(scan.mutex);
            // Slot 3 gives the results OK, OK, OK and then the failure, so the engines before it
            // succeed. No results are scripted for the slots after it, and those are renewed as
            // usual.
            scan.initialize_results.assign(c.slot, SCAN_OK);
            scan.initialize_results.push_back(c.failure);
        }
        const EngineTable::Renewal renewal = connection.Engines().RenewEngines();
        EXPECT_EQ(1u << c.slot, renewal.failed);
        // For slot 3 the failed mask is 0x08 and the renewed one 0x3F without it, 0x37. The two
        // masks share no bit and together cover the six slots.
        EXPECT_EQ(0x3Fu & ~(1u << c.slot), renewal.renewed);
        EXPECT_EQ(c.code, renewal.first_failure);
        for (int slot = 0; slot < MiniDriverInterface::kEngineSlots; ++slot) {
            ScannerEngine* now = connection.Engines().EngineIn(slot);
            ASSERT_NE(nullptr, now) << "slot " << slot;
            // The failed slot must hold the very same engine as before, and each other slot a
            // different one.
            EXPECT_EQ(slot == c.slot, now == before[slot]) << "slot " << slot;
        }
        EXPECT_EQ(6u, scan.alive.size());
    }
}

}  // namespace

// A new signature database reaches files the library kept as clean: the renewal makes the library
// forget each clean answer since the one before. A clean answer whose scan overlapped a renewal,
// or that the full record cannot hold, is not kept at all.
TEST_F(CallbackTest, RenewalMakesTheLibraryForgetTheCleanAnswersItKept) {
    void* cell = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(QORFLT_VERDICT_CLEAN, QuietRequest(0, L"C:\\kept.txt", &cell));
    EXPECT_TRUE(flt.invalidated.empty()) << "a clean answer was not left to the library";
    size_t forgotten = 0;
    connection.RenewEngines(&forgotten);
    // Exactly one path was kept as clean since the start. The renewal hands it to the library's
    // invalidation and clears it from the record, so the second renewal finds nothing.
    EXPECT_EQ(1u, forgotten);
    EXPECT_EQ(std::vector<std::wstring>{L"C:\\kept.txt"}, flt.invalidated);
    flt.invalidated.clear();
    connection.RenewEngines(&forgotten);
    EXPECT_EQ(0u, forgotten) << "forgotten twice";

    // A scan under way while the engines are renewed.
    scan.hanging_path = L"C:\\during.bin";
    std::future<int32_t> during = std::async(std::launch::async, [this] {
        void* held_cell = reinterpret_cast<void*>(0x20);
        return Request(1, L"C:\\during.bin", &held_cell, &connection);
    });
    ASSERT_TRUE(Eventually([this] { return scan.ScansRunning() == 1; }));
    // The engines are renewed while the scan in slot 1 hangs. It then ends on the old engine, so
    // its clean answer has to be invalidated at once and cannot be left for the next renewal.
    connection.RenewEngines(&forgotten);
    {
        std::lock_guard<std::mutex> lock(scan.mutex);
        scan.hang_released = true;
    }
    EXPECT_EQ(QORFLT_VERDICT_CLEAN, during.get());
    EXPECT_EQ(std::vector<std::wstring>{L"C:\\during.bin"}, flt.invalidated)
        << "an answer of an engine from before the renewal was kept";
    flt.invalidated.clear();

    // Fills the record to its bound. Every path must be accepted, which also shows that the
    // renewals emptied it and that the overlapped scan was not recorded.
    for (size_t i = 0; i < CleanVerdictRecord::kMostPaths; ++i)
        ASSERT_TRUE(connection.CleanVerdicts().Record(std::to_wstring(i).c_str()));
    cell = reinterpret_cast<void*>(0x10);
    // The answer is still clean, but the full record cannot remember the path for a later renewal,
    // so the library is told at once not to keep it.
    EXPECT_EQ(QORFLT_VERDICT_CLEAN, QuietRequest(0, L"C:\\beyond.txt", &cell));
    EXPECT_EQ(std::vector<std::wstring>{L"C:\\beyond.txt"}, flt.invalidated)
        << "kept beyond the record's bound";
}
