/*
 * Runs the engine wrapper, the verdict policy and the reporting of decisions against a scripted
 * fake of the scan library, a real black list and the service's event logger. A test sets the
 * fake's answers, makes a scan, and compares the outcome or verdict with the calls the fake
 * recorded, the list's entries and the queued events. The fake is one shared object, so loops over
 * cases reset it or set again what the next case depends on. Running out of memory is simulated by
 * replacing the global operator new, whose per-thread countdown is armed just as the fake's scan
 * returns.
 */
#include "engine/scanner_engine.h"
#include "common/scan_verdicts.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "blacklist/black_list_manager.h"
#include "fake_scan_engine.h"
#define QORFLT_NO_FUNCTION_DECLARATIONS
#include "filter/qorflt_api.h"
#include "eventlog/svc_event_log.h"
#include "eventlog/svc_event_logger.h"
#include "common/text_conversion.h"
#include "engine/verdict_policy.h"
#include "engine/engine_events.h"

// The replaced operator new and delete below are a matching pair over malloc and free; the
// compiler cannot see that where it inlines the library's calls of them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocations on a thread that sets a countdown fail from that allocation on, as when memory
// runs out; 0 fails none.
thread_local int t_allocations_until_failure = 0;

// With the countdown at 3, the first two allocations succeed and bring it to 1; the third reaches
// 0 and throws. It is then put back to 1, so the next allocation throws as well. A thread that
// leaves it at 0 gets plain malloc behaviour.
void* operator new(std::size_t size) {
    if (t_allocations_until_failure > 0 && --t_allocations_until_failure == 0) {
        t_allocations_until_failure = 1;  // and every allocation after it
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would pass for exhausted memory, so an empty request asks
    // for one byte.
    void* memory = std::malloc(size ? size : 1);
    if (!memory) throw std::bad_alloc();
    return memory;
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// Members are destroyed in reverse order: the engine goes first, while the scope around the fake
// still holds.
class ScannerEngineTest : public ::testing::Test {
protected:
    FakeScanEngine& fake = FakeScanEngine::Get();
    FakeScanEngineScope scope;
    ScannerEngine engine;
};

// An engine with an instance, on the fake.
class InitializedEngineTest : public ScannerEngineTest {
protected:
    // A fatal failure in SetUp keeps the test body from running, so these tests can rely on an
    // initialised engine and on fake.alive not being empty.
    void SetUp() override { ASSERT_EQ(0, engine.Initialize(false)); }
};

struct InitializeFailure {
    SCAN_RESULT status;
    int32_t code;
};

// Four statuses have codes of their own, -104 to -107. The other two come back negated in 32 bits:
// 7 becomes -7, and 0xC0001010 becomes 0x3FFFEFF0, which is positive. A failure is therefore any
// code other than 0, not just a negative one.
TEST_F(ScannerEngineTest, InitializeMapsEngineFailuresAndCreatesNoInstance) {
    const InitializeFailure cases[] = {
        {SCAN_E_BAD_FOLDER, -104},
        {SCAN_E_NO_DATABASE, -105},
        {SCAN_E_BAD_DATABASE, -106},
        {SCAN_E_FAILURE, -107},
        {7, -7},
        {0xC0001010u, 0x3FFFEFF0},
    };
    for (const InitializeFailure& c : cases) {
        fake.Reset();
        fake.initialize_results.push_back(c.status);
        EXPECT_EQ(c.code, engine.Initialize(false)) << std::hex << c.status;
        EXPECT_EQ(0, fake.CountCalls("CreateInstance"));
        EXPECT_EQ(0, fake.CountCalls("Uninitialize"));
        int32_t status = 0;
        EXPECT_EQ(-1, engine.ScanVolume(L"C:\\", &status)) << "no instance expected";
    }
}

TEST_F(ScannerEngineTest, MissingEngineFunctionsFailLikeAFailingEngine) {
    // The empty initialiser zeroes the table, so there is no function to call; Initialize has to
    // notice this and answer with the code of SCAN_E_FAILURE.
    const ScanEngineFunctions missing = {};
    SetScanEngineFunctionsForTesting(&missing);
    EXPECT_EQ(-107, engine.Initialize(false));
    int32_t status = 0;
    EXPECT_EQ(-1, engine.ScanVolume(L"C:\\", &status));
}

TEST_F(ScannerEngineTest, InitializeSetsUpAnInstanceInTheWorkingFolder) {
    ASSERT_EQ(0, engine.Initialize(false));
    EXPECT_EQ(1, fake.CountCalls("Initialize:./"));
    ASSERT_EQ(1u, fake.alive.size());
    SCAN_INSTANCE instance = *fake.alive.begin();
    EXPECT_TRUE(fake.OptionSet(instance, SCAN_OPT_HASH_SIGNATURES));
    EXPECT_FALSE(fake.OptionSet(instance, SCAN_OPT_ON_DEMAND));

    // A second Initialize leaves the library alone.
    size_t calls = fake.calls.size();
    // The call asks for the other on_demand value, yet it returns 0 without a single library call.
    // An instance that exists keeps its options; to change them it has to be released first.
    EXPECT_EQ(0, engine.Initialize(true));
    EXPECT_EQ(calls, fake.calls.size());
}

TEST_F(ScannerEngineTest, OnDemandInitializeSetsOption87) {
    ASSERT_EQ(0, engine.Initialize(true));
    EXPECT_TRUE(fake.OptionSet(*fake.alive.begin(), SCAN_OPT_ON_DEMAND));
}

TEST_F(ScannerEngineTest, InitializeFailsWhenNoInstanceCanBeCreated) {
    fake.create_result = SCAN_E_FAILURE;
    // A failed creation has its own code, -2, and leaves the library initialised: Uninitialize is
    // not called on this path.
    EXPECT_EQ(-2, engine.Initialize(false));
    EXPECT_EQ(0, fake.CountCalls("Uninitialize"));
}

// The code names the option that failed: -5 for hash signatures, whether or not on-demand was
// requested, and -6 for on-demand. A half-configured instance must not be kept, because a later
// Initialize would take it for a finished one and return 0 at once.
TEST_F(ScannerEngineTest, FailingOptionDestroysTheNewInstance) {
    struct Case {
        int32_t failing_option;
        bool on_demand;
        int32_t code;
    };
    const Case cases[] = {{SCAN_OPT_HASH_SIGNATURES, false, -5},
                          {SCAN_OPT_HASH_SIGNATURES, true, -5},
                          {SCAN_OPT_ON_DEMAND, true, -6}};
    for (const Case& c : cases) {
        fake.Reset();
        fake.option_results[c.failing_option] = SCAN_E_UNKNOWN_OPTION;
        EXPECT_EQ(c.code, engine.Initialize(c.on_demand));
        EXPECT_TRUE(fake.alive.empty());
        EXPECT_EQ(1u, fake.destroyed.size());
        EXPECT_EQ(0, fake.CountCalls("Uninitialize"));
        // The instance is gone: the next Initialize makes a new one.
        fake.option_results.clear();
        EXPECT_EQ(0, engine.Initialize(false));
        // Counted since the reset: one creation for the failed attempt and one for the attempt
        // that followed.
        EXPECT_EQ(2, fake.CountCalls("CreateInstance"));
        BOOLEAN shutdown = FALSE;
        // Without this release the next case would still have an instance, and its Initialize
        // would return 0 before reaching the failing option.
        ASSERT_EQ(0, engine.Release(&shutdown));
    }
}

TEST_F(InitializedEngineTest, ReleaseStopsDestroysAndReportsTheLibraryShutdown) {
    SCAN_INSTANCE instance = *fake.alive.begin();
    BOOLEAN shutdown = FALSE;
    EXPECT_EQ(0, engine.Release(&shutdown));
    EXPECT_TRUE(shutdown);
    EXPECT_TRUE(fake.OptionSet(instance, SCAN_OPT_STOP));
    EXPECT_EQ(std::vector<SCAN_INSTANCE>{instance}, fake.destroyed);
    // Being the last recorded call shows the order: the instance is destroyed before the library
    // it belongs to is shut down.
    EXPECT_EQ("Uninitialize", fake.calls.back());
    int32_t status = 0;
    EXPECT_EQ(-1, engine.ScanVolume(L"C:\\", &status));
}

TEST_F(InitializedEngineTest, ReleaseReportsAnUnconfirmedShutdown) {
    fake.confirm_shutdown = false;
    // Starts as TRUE so that only a write by Release can make it FALSE. The release itself still
    // succeeds, since the instance is gone; the flag tells separately whether the library
    // confirmed its shutdown.
    BOOLEAN shutdown = TRUE;
    EXPECT_EQ(0, engine.Release(&shutdown));
    EXPECT_FALSE(shutdown);
}

TEST_F(InitializedEngineTest, ReleaseWithoutFlagLeavesTheLibraryInitialised) {
    // A null flag means that no shutdown of the library is wanted: the instance is destroyed, but
    // Uninitialize is not called.
    EXPECT_EQ(0, engine.Release(nullptr));
    EXPECT_EQ(1u, fake.destroyed.size());
    EXPECT_EQ(0, fake.CountCalls("Uninitialize"));
}

TEST_F(InitializedEngineTest, FailedDestroyKeepsTheInstanceAndTheFlag) {
    SCAN_INSTANCE instance = *fake.alive.begin();
    fake.destroy_result = SCAN_E_FAILURE;
    // 7 is neither TRUE nor FALSE, so finding it unchanged proves that a failed release does not
    // write to the flag.
    BOOLEAN shutdown = 7;
    EXPECT_EQ(-1, engine.Release(&shutdown));
    EXPECT_EQ(7, shutdown);
    EXPECT_EQ(0, fake.CountCalls("Uninitialize"));

    fake.destroy_result = SCAN_OK;
    // The engine kept the instance after the failed destroy, so the release can simply be tried
    // again, and the instance is then destroyed exactly once.
    EXPECT_EQ(0, engine.Release(&shutdown));
    EXPECT_EQ(std::vector<SCAN_INSTANCE>{instance}, fake.destroyed);
}

// Both refusals share the kind NOT_COMPLETED and are told apart by the failure alone. Neither
// reaches the library.
TEST_F(ScannerEngineTest, ScanHandleWithoutInstanceOrCellIsNotCompleted) {
    HANDLE cell = reinterpret_cast<HANDLE>(0x44);
    ScanOutcome outcome = engine.ScanHandle(&cell, L"C:\\a.txt", 0, false);
    EXPECT_EQ(ScanOutcome::NOT_COMPLETED, outcome.kind);
    EXPECT_EQ(ScanFailure::NO_ENGINE, outcome.failure);
    ASSERT_EQ(0, engine.Initialize(false));
    outcome = engine.ScanHandle(nullptr, L"C:\\a.txt", 0, false);
    EXPECT_EQ(ScanOutcome::NOT_COMPLETED, outcome.kind);
    EXPECT_EQ(ScanFailure::NO_HANDLE, outcome.failure);
    EXPECT_EQ(0, fake.CountCalls("ScanObjectByHandle"));
}

TEST_F(InitializedEngineTest, ScanHandlePassesTheRequestAndClearsTheCell) {
    for (bool quick : {false, true}) {
        fake.scans.clear();
        // The cell is read and then set to null by ScanHandle, so each round has to fill it anew.
        HANDLE cell = reinterpret_cast<HANDLE>(0x1234);
        EXPECT_EQ(ScanOutcome::CLEAN, engine.ScanHandle(&cell, L"C:\\a.txt", 0xABCD, quick).kind);
        EXPECT_EQ(nullptr, cell);
        ASSERT_EQ(1u, fake.scans.size());
        EXPECT_EQ(reinterpret_cast<void*>(0x1234), fake.scans[0].file);
        EXPECT_EQ(L"C:\\a.txt", fake.scans[0].path);
        EXPECT_EQ(quick ? SCAN_MODE_QUICK : SCAN_MODE_NORMAL, fake.scans[0].mode) << quick;
        EXPECT_EQ(0xABCDu, fake.scans[0].pass_on);
    }
}

// What each answer of the engine means; the cell is cleared whatever became of the call.
TEST_F(ScannerEngineTest, EngineAnswersBecomeOutcomes) {
    // The status counts only when the call itself returned SCAN_OK: then 0 is clean, 3 and 4 are
    // infections, 10 is a stopped scan and 7 is unknown. With an error result the status and the
    // name are ignored, so "failed, naming a threat" is an ENGINE_ERROR and not an infection,
    // although it carries status 3.
    struct Case {
        const char* name;
        SCAN_RESULT result;
        uint32_t status;
        const wchar_t* threat;  // null: the engine gives none
        bool throws;
        bool faults;
        ScanOutcome::Kind kind;
        ScanFailure failure;
    };
    const Case cases[] = {
        {"clean", SCAN_OK, 0, nullptr, false, false, ScanOutcome::CLEAN, ScanFailure::NONE},
        {"pattern", SCAN_OK, 3, L"Eicar", false, false, ScanOutcome::INFECTED, ScanFailure::NONE},
        {"hash", SCAN_OK, 4, L"Hash.Sig", false, false, ScanOutcome::INFECTED, ScanFailure::NONE},
        {"infected without name", SCAN_OK, 3, nullptr, false, false, ScanOutcome::INFECTED,
         ScanFailure::NONE},
        {"stopped", SCAN_OK, 10, nullptr, false, false, ScanOutcome::NOT_COMPLETED,
         ScanFailure::STOPPED},
        {"unknown status", SCAN_OK, 7, L"X", false, false, ScanOutcome::UNKNOWN_STATUS,
         ScanFailure::NONE},
        {"read failed", SCAN_E_READ_FAILED, 0, nullptr, false, false, ScanOutcome::NOT_COMPLETED,
         ScanFailure::READ_FAILED},
        {"failed, naming a threat", SCAN_E_FAILURE, 3, L"Eicar", false, false,
         ScanOutcome::NOT_COMPLETED, ScanFailure::ENGINE_ERROR},
        {"throws", SCAN_OK, 3, L"Eicar", true, false, ScanOutcome::NOT_COMPLETED,
         ScanFailure::ENGINE_ERROR},
        {"faults", SCAN_OK, 0, nullptr, false, true, ScanOutcome::NOT_COMPLETED,
         ScanFailure::ENGINE_FAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.Reset();
        // Each case has an engine of its own, because one that has faulted answers later scans
        // with ENGINE_FAULT without calling the library.
        ScannerEngine scanning;
        ASSERT_EQ(0, scanning.Initialize(false));
        fake.scan_result = c.result;
        fake.scan_status = c.status;
        fake.threat_name = c.threat ? c.threat : L"";
        fake.scan_throws = c.throws;
        fake.scan_faults = c.faults;
        HANDLE cell = reinterpret_cast<HANDLE>(0x10);
        const ScanOutcome outcome = scanning.ScanHandle(&cell, L"C:\\a.txt", 0, false);
        EXPECT_EQ(c.kind, outcome.kind);
        EXPECT_EQ(c.failure, outcome.failure);
        EXPECT_EQ(nullptr, cell);
        // A name belongs to an infection only: status 7 comes with the name X, and the outcome
        // must still be unnamed.
        const bool named = c.kind == ScanOutcome::INFECTED && c.threat;
        EXPECT_EQ(named, outcome.named);
        if (named) {
            EXPECT_EQ(c.threat, outcome.threat);
        }
    }
}

// The engine's name lives only until its next scan; the outcome holds its own copy.
TEST_F(InitializedEngineTest, ThreatNameIsCopiedBeforeTheEngineMovesOn) {
    fake.scan_status = SCAN_STATUS_PATTERN_MATCH;
    fake.threat_name = L"First.Threat";
    HANDLE cell = reinterpret_cast<HANDLE>(0x10);
    const ScanOutcome outcome = engine.ScanHandle(&cell, L"C:\\a.txt", 0, false);
    // The new text is longer than the old and overwrites or moves the fake's string, so an outcome
    // that merely pointed at it would no longer compare equal.
    fake.threat_name.assign(64, L'#');
    ASSERT_TRUE(outcome.named);
    EXPECT_EQ(L"First.Threat", outcome.threat);
}

// The road of an access as the scan-request callback takes it: the engine scans, the policy
// decides with the list, the decision is reported.
AccessDecision ScanAndDecide(ScannerEngine& engine, BlackListManager* list, HANDLE* cell,
                             const wchar_t* path,
                             FailedScanAnswer on_failure = FailedScanAnswer::DENY) {
    const ScanOutcome outcome = engine.ScanHandle(cell, path, 0, false);
    const AccessDecision decision = VerdictPolicy::Decide(list, path, outcome, on_failure);
    // Called for every decision, also for those without an event: the event depends on the
    // decision, while the count of failed scans depends on the outcome, so both are handed over.
    ReportDecision(decision, outcome, path);
    return decision;
}

// The decision against a real black list.
class VerdictTest : public InitializedEngineTest {
protected:
    void SetUp() override {
        InitializedEngineTest::SetUp();
        list.InitializeLock();
    }
    AccessDecision Decide(HANDLE* cell, const wchar_t* path,
                          FailedScanAnswer on_failure = FailedScanAnswer::DENY) {
        return ScanAndDecide(engine, &list, cell, path, on_failure);
    }
    int32_t Verdict(HANDLE* cell, const wchar_t* path) { return Decide(cell, path).verdict; }
    BlackListManager list;
};

// The tests make kBlocked with AddEntry alone and kReleased with AddEntry followed by
// ReleaseEntry. A released path therefore still has an entry, with the threat name it was released
// for.
enum class Listed { kNone, kBlocked, kReleased };
// A new blocked entry, a denial without one, a failed scan, or no event at all.
enum class Event { kNone, kDetection, kDenied, kFailed };

// The service's logger, writing into the test's records while it runs.
class LoggedEvents {
public:
    // The constructor, Stop and the destructor all act on the service's one logger, so two of
    // these objects must not be alive at the same time. The address of this object is handed over
    // as context, which is also why copying is ruled out.
    LoggedEvents() {
        SvcEventLoggerSettings settings;
        // The limit is set to its maximum constant, as a table of cases can queue several
        // detections within the same minute.
        settings.detections_per_minute = SVC_MAX_DETECTION_EVENTS_PER_MINUTE;
        settings.writer = &LoggedEvents::Write;
        settings.context = this;
        SvcServiceEventLogger().Start(settings);
    }
    // Runs after an explicit Stop() too, so stopping the logger must be repeatable. When a failed
    // ASSERT leaves the test early, this is the call that keeps the logger from writing into a
    // destroyed object.
    ~LoggedEvents() { SvcServiceEventLogger().Stop(); }
    LoggedEvents(const LoggedEvents&) = delete;
    LoggedEvents& operator=(const LoggedEvents&) = delete;
    // Everything queued so far, once written.
    std::vector<SvcEventRecord> Stop() {
        // No lock guards m_records, so it may be read only once the logger has stopped and nothing
        // is written to it any more.
        SvcServiceEventLogger().Stop();
        return m_records;
    }

private:
    // The logger takes a plain function, so this is static and finds its object through the
    // context set in the constructor.
    static bool Write(const SvcEventRecord& record, void* context) {
        static_cast<LoggedEvents*>(context)->m_records.push_back(record);
        return true;
    }
    std::vector<SvcEventRecord> m_records;
};

DWORD EventId(Event event) {
    // The 0 for kNone is not compared with a record: for that case the test expects the record
    // list to be empty.
    return event == Event::kDetection ? SVC_EVENT_DETECTION
           : event == Event::kDenied  ? SVC_EVENT_DENIED_UNLISTED
           : event == Event::kFailed  ? SVC_EVENT_SCAN_FAILED
                                      : 0;
}

// The verdicts in the table are bare numbers. As the later tests confirm, 2 is VERDICT_BLOCKED, 6
// is VERDICT_CLEAN and 10 is VERDICT_INFECTED; 1 is the answer for a file released for the very
// threat found and for a status the policy does not know.
struct VerdictCase {
    const char* name;
    Listed listed;
    uint32_t status;
    const wchar_t* threat;  // null: the engine gives none
    int32_t verdict;
    Listed listed_after;
    const char* threat_after;  // threat name of the entry afterwards, when listed
    bool judged;               // a verdict the filter library may keep
    Event event;               // the detection event the decision queues
};

// A blocked entry decides by itself: the verdict is 2 whatever the status, the entry stays as it
// was and no event is queued. A release holds only for its own threat: finding Old.A again gives
// 1, while New.B turns the entry back into a blocked one under the new name. An infection without
// a name cannot be listed, so it is denied with 10 and reported as unlisted. Stopped scans and
// unknown statuses are not remembered, even where the list blocks the file.
TEST_F(VerdictTest, DecidesFromEngineStatusAndBlackList) {
    const VerdictCase cases[] = {
        {"clean, unlisted", Listed::kNone, 0, nullptr, 6, Listed::kNone, nullptr, true,
         Event::kNone},
        {"clean, blocked", Listed::kBlocked, 0, nullptr, 2, Listed::kBlocked, "Old.A", true,
         Event::kNone},
        {"clean, released", Listed::kReleased, 0, nullptr, 6, Listed::kReleased, "Old.A", true,
         Event::kNone},
        {"stopped, unlisted", Listed::kNone, 10, nullptr, 10, Listed::kNone, nullptr, false,
         Event::kFailed},
        {"stopped, released", Listed::kReleased, 10, nullptr, 10, Listed::kReleased, "Old.A", false,
         Event::kFailed},
        {"stopped, blocked", Listed::kBlocked, 10, nullptr, 2, Listed::kBlocked, "Old.A", false,
         Event::kNone},
        {"pattern, unlisted", Listed::kNone, 3, L"Eicar.Test", 2, Listed::kBlocked, "Eicar.Test",
         true, Event::kDetection},
        {"hash, unlisted", Listed::kNone, 4, L"Hash.Sig", 2, Listed::kBlocked, "Hash.Sig", true,
         Event::kDetection},
        {"pattern, blocked", Listed::kBlocked, 3, L"New.B", 2, Listed::kBlocked, "Old.A", true,
         Event::kNone},
        {"pattern, released for it", Listed::kReleased, 3, L"Old.A", 1, Listed::kReleased, "Old.A",
         true, Event::kNone},
        {"hash, released for it", Listed::kReleased, 4, L"Old.A", 1, Listed::kReleased, "Old.A",
         true, Event::kNone},
        {"pattern, released for another", Listed::kReleased, 3, L"New.B", 2, Listed::kBlocked,
         "New.B", true, Event::kDetection},
        {"hash, released for another", Listed::kReleased, 4, L"New.B", 2, Listed::kBlocked, "New.B",
         true, Event::kDetection},
        {"infected without name", Listed::kNone, 3, nullptr, 10, Listed::kNone, nullptr, false,
         Event::kDenied},
        {"infected without name, blocked", Listed::kBlocked, 3, nullptr, 2, Listed::kBlocked,
         "Old.A", true, Event::kNone},
        {"infected without name, released", Listed::kReleased, 3, nullptr, 10, Listed::kReleased,
         "Old.A", false, Event::kDenied},
        {"unknown status 7", Listed::kNone, 7, L"X", 1, Listed::kNone, nullptr, false,
         Event::kNone},
        {"unknown status 7, blocked", Listed::kBlocked, 7, L"X", 2, Listed::kBlocked, "Old.A",
         false, Event::kNone},
        {"on-demand status 5, released", Listed::kReleased, 5, L"X", 1, Listed::kReleased, "Old.A",
         false, Event::kNone},
    };
    const char* path = "C:\\dir\\file.exe";
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from an empty list is what lets the entry count below be exactly 0 or 1.
        list.Clear();
        if (c.listed != Listed::kNone) {
            ASSERT_EQ(0, list.AddEntry(path, "Old.A"));
        }
        if (c.listed == Listed::kReleased) {
            ASSERT_EQ(0, list.ReleaseEntry(path));
        }
        fake.scan_status = c.status;
        fake.threat_name = c.threat ? c.threat : L"";

        HANDLE cell = reinterpret_cast<HANDLE>(0x20);
        LoggedEvents events;
        const AccessDecision decision = Decide(&cell, L"C:\\dir\\file.exe");
        EXPECT_EQ(c.verdict, decision.verdict);
        EXPECT_EQ(c.judged, decision.remembered);
        const std::vector<SvcEventRecord> records = events.Stop();
        if (c.event == Event::kNone) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].m_id, EventId(c.event));
            // The second insert is the reason for a failed scan, otherwise the threat's name, or
            // "unknown" when there is none. The failed cases in this table are all stopped scans,
            // so one reason text covers them.
            const std::wstring threat = c.event == Event::kFailed ? L"the scan was stopped"
                                        : c.threat                ? c.threat
                                                                  : L"unknown";
            EXPECT_EQ(records[0].m_inserts,
                      (std::vector<std::wstring>{L"C:\\dir\\file.exe", threat,
                                                 std::to_wstring(c.verdict), L"unknown"}));
        }

        // Both lookups return 0 when they find the path in the state they ask for and 1 when they
        // do not. A released entry is thus a 1 for LookupBlocked, and only the count tells it from
        // a path without an entry.
        EXPECT_EQ(c.listed_after == Listed::kBlocked ? 0 : 1, list.LookupBlocked(path));
        EXPECT_EQ(c.listed_after == Listed::kReleased ? 0 : 1, list.LookupReleased(path));
        EXPECT_EQ(c.listed_after == Listed::kNone ? 0u : 1u, list.GetEntryCount());
        if (c.threat_after) {
            BlackListEntry entry;
            ASSERT_EQ(0, list.GetEntry(path, &entry));
            EXPECT_EQ(c.threat_after, entry.m_threat_name);
        }
    }
}

// A scan that did not complete: a blocked file is denied (2) whatever the answer chosen, any
// other file gets that answer, and nothing is remembered. Only the denial by default and the
// availability the administrator chose are reported as failed scans.
TEST_F(VerdictTest, FailedScansAreAnsweredAsChosenAndNeverRemembered) {
    struct Failure {
        const char* name;
        std::function<void()> arrange;
    };
    const Failure failures[] = {
        {"read fails", [this] { fake.scan_result = SCAN_E_READ_FAILED; }},
        {"engine call fails", [this] { fake.scan_result = SCAN_E_FAILURE; }},
        {"engine throws", [this] { fake.scan_throws = true; }},
        {"engine faults", [this] { fake.scan_faults = true; }},
        {"stopped by a cancel", [this] { fake.scan_status = SCAN_STATUS_STOPPED; }},
        {"infected but failing",
         [this] {
             fake.scan_result = SCAN_E_FAILURE;
             fake.scan_status = SCAN_STATUS_PATTERN_MATCH;
             fake.threat_name = L"Old.A";
         }},
    };
    struct Answer {
        FailedScanAnswer on_failure;
        int32_t unblocked;  // the verdict of a released or unlisted file
        bool reported;
    };
    // ALLOW and SCANNING_ENDED give the same verdict and differ only in the report: the first
    // queues a failed-scan event, the second stays silent.
    const Answer answers[] = {{FailedScanAnswer::DENY, VERDICT_INFECTED, true},
                              {FailedScanAnswer::ALLOW, VERDICT_CLEAN, true},
                              {FailedScanAnswer::SCANNING_ENDED, VERDICT_CLEAN, false}};
    ASSERT_EQ(0, list.AddEntry("C:\\qb\\tool.exe", "Old.A"));
    ASSERT_EQ(0, list.AddEntry("C:\\qb\\released.exe", "Old.A"));
    ASSERT_EQ(0, list.ReleaseEntry("C:\\qb\\released.exe"));
    for (const Failure& failure : failures) {
        for (const Answer& answer : answers) {
            SCOPED_TRACE(std::string(failure.name) + ", answer " +
                         std::to_string(static_cast<int>(answer.on_failure)));
            struct Access {
                const wchar_t* path;
                int32_t verdict;
            };
            const Access accesses[] = {{L"C:\\qb\\tool.exe", VERDICT_BLOCKED},
                                       {L"C:\\qb\\released.exe", answer.unblocked},
                                       {L"C:\\qb\\other.exe", answer.unblocked}};
            for (const Access& access : accesses) {
                // The fixture's engine cannot be used here: after the "engine faults" round it
                // would fail the remaining rounds by itself, whatever was arranged.
                ScannerEngine failing;
                ASSERT_EQ(0, failing.Initialize(false));
                // Arranged after Initialize, so that setting up the engine is not affected and
                // only the scan fails.
                failure.arrange();
                HANDLE cell = reinterpret_cast<HANDLE>(0x20);
                LoggedEvents events;
                const AccessDecision decision =
                    ScanAndDecide(failing, &list, &cell, access.path, answer.on_failure);
                EXPECT_EQ(access.verdict, decision.verdict)
                    << testing::PrintToString(std::wstring(access.path));
                EXPECT_FALSE(decision.remembered);
                EXPECT_EQ(nullptr, cell);
                // The denial of a blocked file comes from its list entry and not from the failure,
                // so no failed scan is reported for it, whichever answer was chosen.
                const bool reported = answer.reported && access.verdict != VERDICT_BLOCKED;
                const std::vector<SvcEventRecord> records = events.Stop();
                ASSERT_EQ(reported ? 1u : 0u, records.size());
                if (reported) {
                    EXPECT_EQ(SVC_EVENT_SCAN_FAILED, records[0].m_id);
                    // The third insert is the verdict as decimal text, here "10" for DENY and "6"
                    // for ALLOW.
                    EXPECT_EQ(std::to_wstring(access.verdict), records[0].m_inserts[2]);
                }
                // Takes back the arrangement while the round's engine still exists, so both its
                // destruction and the next round's Initialize meet a working fake.
                fake.Reset();
            }
        }
    }
    // Only the two entries added above remain: even the failing scan that named Old.A has not
    // listed other.exe.
    EXPECT_EQ(2u, list.GetEntryCount());
}

// The failed scans the published protection state counts: failures of the engine or the file,
// not a scan a cancel or stop cut, nor a slot without an engine.
TEST(FailedScanCountTest, CountsOnlyFailuresOfTheEngineOrTheFile) {
    struct Case {
        const char* name;
        ScanOutcome outcome;
        bool counted;
    };
    // NO_ENGINE and NO_HANDLE both mean that nothing was scanned, but only the second is counted.
    // Among the failures that did reach the engine, only STOPPED is left out.
    const Case cases[] = {
        {"clean", ScanOutcome::Of(ScanOutcome::CLEAN), false},
        {"infected", ScanOutcome::Of(ScanOutcome::INFECTED), false},
        {"unknown status", ScanOutcome::Of(ScanOutcome::UNKNOWN_STATUS), false},
        {"skipped", ScanOutcome::Of(ScanOutcome::SKIPPED), false},
        {"no engine", ScanOutcome::Failed(ScanFailure::NO_ENGINE), false},
        {"no handle", ScanOutcome::Failed(ScanFailure::NO_HANDLE), true},
        {"read failed", ScanOutcome::Failed(ScanFailure::READ_FAILED), true},
        {"engine error", ScanOutcome::Failed(ScanFailure::ENGINE_ERROR), true},
        {"engine fault", ScanOutcome::Failed(ScanFailure::ENGINE_FAULT), true},
        {"stopped", ScanOutcome::Failed(ScanFailure::STOPPED), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier tests may already have raised the counter, so only its growth in this case is
        // compared.
        const uint64_t before = FailedScanCount();
        // A decision that reports nothing: the count follows the outcome alone.
        ReportDecision(AccessDecision{}, c.outcome, L"C:\\qb\\a.exe");
        EXPECT_EQ(before + (c.counted ? 1u : 0u), FailedScanCount());
    }
}

// No scan at all: the engine has no instance, the library gave no file, or there is no
// connection and so no list; the policy denies what it cannot clear.
TEST_F(VerdictTest, AccessesWithoutAScanAreDenied) {
    ASSERT_EQ(0, list.AddEntry("C:\\qb\\tool.exe", "Old.A"));
    struct Case {
        const char* name;
        ScanFailure failure;
        // Null stands for a missing connection. The list cannot be asked then, so tool.exe gets 10
        // instead of the 2 its entry would give; a null path is denied in the same way.
        BlackListManager* black_list;
        const wchar_t* path;
        int32_t verdict;
    };
    const Case cases[] = {
        {"no engine, blocked", ScanFailure::NO_ENGINE, &list, L"C:\\qb\\tool.exe", 2},
        {"no engine, unlisted", ScanFailure::NO_ENGINE, &list, L"C:\\qb\\other.exe", 10},
        {"no file, blocked", ScanFailure::NO_HANDLE, &list, L"C:\\qb\\tool.exe", 2},
        {"no file, unlisted", ScanFailure::NO_HANDLE, &list, L"C:\\qb\\other.exe", 10},
        {"no list", ScanFailure::NO_ENGINE, nullptr, L"C:\\qb\\tool.exe", 10},
        {"no path", ScanFailure::NO_ENGINE, &list, nullptr, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AccessDecision decision = VerdictPolicy::Decide(
            c.black_list, c.path, ScanOutcome::Failed(c.failure), FailedScanAnswer::DENY);
        EXPECT_EQ(c.verdict, decision.verdict);
        EXPECT_FALSE(decision.remembered);
        // A denial by the list is not a failed scan, so failed_scan is set only for the cases with
        // verdict 10.
        EXPECT_EQ(c.verdict != VERDICT_BLOCKED, decision.failed_scan);
    }
    // An excluded file is not scanned by choice: a blocked one is still denied, no other is.
    const ScanOutcome skipped = ScanOutcome::Of(ScanOutcome::SKIPPED);
    // The answer chosen for failed scans must have no influence on a skipped file, so DENY and
    // ALLOW are both tried and have to give the same result.
    for (FailedScanAnswer answer : {FailedScanAnswer::DENY, FailedScanAnswer::ALLOW}) {
        EXPECT_EQ(VERDICT_BLOCKED,
                  VerdictPolicy::Decide(&list, L"C:\\qb\\tool.exe", skipped, answer).verdict);
        const AccessDecision other =
            VerdictPolicy::Decide(&list, L"C:\\qb\\x.exe", skipped, answer);
        EXPECT_EQ(VERDICT_CLEAN, other.verdict);
        EXPECT_FALSE(other.remembered);
        EXPECT_FALSE(other.failed_scan);
    }
    EXPECT_EQ(1u, list.GetEntryCount());
}

// The decision once every allocation after the scan fails from the n-th on.
struct StarvedDecision {
    int32_t verdict;
    bool judged;
};

class StarvedVerdictTest : public VerdictTest {
protected:
    // The countdown starts only when the fake's scan returns, so everything before that has
    // memory. From there on, the nth allocation on this thread and all later ones fail, be it in
    // copying the name, deciding or reporting. With nth at 1 nothing can be allocated at all.
    StarvedDecision DecideStarvedFrom(int nth, const wchar_t* path) {
        // The hook is stored before the countdown is armed, so an allocation made by std::function
        // for it is not counted.
        fake.as_scan_returns = [nth] { t_allocations_until_failure = nth; };
        HANDLE cell = reinterpret_cast<HANDLE>(0x20);
        const AccessDecision decided = Decide(&cell, path);
        StarvedDecision decision{decided.verdict, decided.remembered};
        // Has to be switched off before control returns to the test, where list entries and test
        // messages allocate and would throw. The result holds just a number and a flag, so
        // building it above needs no memory.
        t_allocations_until_failure = 0;
        fake.as_scan_returns = nullptr;
        return decision;
    }
};

// Whatever allocation fails while an infected file is decided, it is denied, never judged, and
// the list holds the whole new record or none of it.
TEST_F(StarvedVerdictTest, InfectedFileIsDeniedWhereverMemoryRunsOut) {
    struct Case {
        const char* name;
        Listed listed;
        bool share_out;  // a list text is being made: the list copies before it changes
    };
    const Case cases[] = {
        {"unlisted", Listed::kNone, false},
        {"unlisted, share out", Listed::kNone, true},
        {"released for another threat", Listed::kReleased, false},
        {"released for another threat, share out", Listed::kReleased, true},
    };
    // Names too long for any inline buffer, so that copying them allocates.
    const std::wstring threat(300, L'T');
    const std::string threat_ansi(300, 'T');
    const wchar_t* path = L"C:\\dir\\infected.exe";
    const char* key = "C:\\dir\\infected.exe";
    fake.scan_status = SCAN_STATUS_PATTERN_MATCH;
    fake.threat_name = threat;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool recorded = false;
        // Moves the failing allocation one step further in each round until the decision gets
        // through. If recording needed five allocations, rounds 1 to 5 would be denied and round 6
        // would end the loop. The bound of 100 only stops a decision that does not succeed at all,
        // which the check after the loop then reports.
        for (int nth = 1; !recorded && nth < 100; ++nth) {
            SCOPED_TRACE(nth);
            list.Clear();
            // An unrelated entry that has to survive: the count below would show if a change
            // broken off halfway had lost it.
            ASSERT_EQ(0, list.AddEntry("C:\\dir\\bystander.exe", "Other"));
            if (c.listed == Listed::kReleased) {
                ASSERT_EQ(0, list.AddEntry(key, "Other"));
                ASSERT_EQ(0, list.ReleaseEntry(key));
            }
            // Declared outside the condition so that it lives to the end of the round and is still
            // held while the decision changes the list. The additional copying gives further
            // allocations that can fail.
            std::shared_ptr<const BlackListEntries> share;
            if (c.share_out) share = list.ShareEntries();

            StarvedDecision decision = DecideStarvedFrom(nth, path);
            BlackListEntry entry;
            // None of the cases starts with the path blocked, so this verdict can only come from
            // an entry made by this very decision.
            recorded = decision.verdict == VERDICT_BLOCKED;
            if (recorded) {
                EXPECT_TRUE(decision.judged);
                ASSERT_EQ(0, list.GetEntry(key, &entry));
                EXPECT_FALSE(entry.m_released);
                EXPECT_EQ(threat_ansi, entry.m_threat_name);
                continue;
            }
            EXPECT_EQ(VERDICT_INFECTED, decision.verdict);
            EXPECT_FALSE(decision.judged);
            // The bystander alone, or the bystander and the released entry. That entry must also
            // still be released under its old name: a new name on it without the block, or the
            // reverse, would be a half-made change.
            EXPECT_EQ(c.listed == Listed::kNone ? 1u : 2u, list.GetEntryCount());
            if (c.listed == Listed::kReleased) {
                ASSERT_EQ(0, list.GetEntry(key, &entry));
                EXPECT_TRUE(entry.m_released);
                EXPECT_EQ("Other", entry.m_threat_name);
            }
        }
        EXPECT_TRUE(recorded) << "never decided with enough memory";
    }
}

// A decision that needs no allocation stands when memory is out; one that cannot ask the list
// denies.
TEST_F(StarvedVerdictTest, ListedFilesAreDecidedWithoutMemory) {
    struct Case {
        const char* name;
        Listed listed;
        uint32_t status;
        const wchar_t* threat;
        int32_t verdict;
    };
    const Case cases[] = {
        {"clean, unlisted", Listed::kNone, 0, nullptr, 6},
        {"clean, blocked", Listed::kBlocked, 0, nullptr, 2},
        {"clean, released", Listed::kReleased, 0, nullptr, 6},
        {"infected, blocked", Listed::kBlocked, 3, L"New.B", 2},
        {"infected, released for it", Listed::kReleased, 3, L"Old.A", 1},
    };
    const char* key = "C:\\dir\\file.exe";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list.Clear();
        if (c.listed != Listed::kNone) {
            ASSERT_EQ(0, list.AddEntry(key, "Old.A"));
        }
        if (c.listed == Listed::kReleased) {
            ASSERT_EQ(0, list.ReleaseEntry(key));
        }
        fake.scan_status = c.status;
        fake.threat_name = c.threat ? c.threat : L"";
        // Starting at 1 leaves no memory from the moment the scan returns. These paths and names
        // are short, and nothing new has to be recorded, so the correct verdict must come out all
        // the same.
        EXPECT_EQ(c.verdict, DecideStarvedFrom(1, L"C:\\dir\\file.exe").verdict);
    }

    // A path too long for the inline buffer cannot even be looked up: denied, not judged.
    const std::wstring long_path = L"C:\\" + std::wstring(400, L'd') + L"\\file.exe";
    list.Clear();
    fake.scan_status = SCAN_STATUS_CLEAN;
    fake.threat_name.clear();
    StarvedDecision decision = DecideStarvedFrom(1, long_path.c_str());
    EXPECT_EQ(VERDICT_INFECTED, decision.verdict);
    EXPECT_FALSE(decision.judged);
    // With memory it is an ordinary clean file.
    HANDLE cell = reinterpret_cast<HANDLE>(0x20);
    EXPECT_EQ(VERDICT_CLEAN, Verdict(&cell, long_path.c_str()));
}

TEST_F(VerdictTest, NewEntryCarriesADetectionTimeAndStaysBlockedWhenCleanLater) {
    fake.scan_status = SCAN_STATUS_PATTERN_MATCH;
    fake.threat_name = L"Eicar.Test";
    HANDLE cell = reinterpret_cast<HANDLE>(0x20);
    ASSERT_EQ(VERDICT_BLOCKED, Verdict(&cell, L"C:\\x.com"));
    BlackListEntry entry;
    ASSERT_EQ(0, list.GetEntry("C:\\x.com", &entry));
    EXPECT_FALSE(entry.m_released);
    // The entry was made by the decision and not by the test, so this shows that the policy fills
    // in the time as well.
    EXPECT_EQ(14u, entry.m_detection_time.size());

    fake.scan_status = SCAN_STATUS_CLEAN;
    fake.threat_name.clear();
    // The first access set the cell to null, so the second one needs a handle value again.
    cell = reinterpret_cast<HANDLE>(0x20);
    EXPECT_EQ(VERDICT_BLOCKED, Verdict(&cell, L"C:\\x.com"));
}

TEST_F(VerdictTest, BlackListRefusingThePathGivesItsFailureVerdicts) {
    // An empty path is a bad argument to every lookup.
    fake.scan_status = SCAN_STATUS_CLEAN;
    HANDLE cell = reinterpret_cast<HANDLE>(0x20);
    // A path the list refuses counts as unlisted, so a clean scan still gives CLEAN. This differs
    // from a lookup that runs out of memory, which denies.
    EXPECT_EQ(VERDICT_CLEAN, Verdict(&cell, L""));
    fake.scan_status = SCAN_STATUS_PATTERN_MATCH;
    fake.threat_name = L"T";
    cell = reinterpret_cast<HANDLE>(0x20);
    // An infection must not pass because it could not be recorded: without an entry the verdict is
    // INFECTED in place of BLOCKED, and the file is denied either way.
    EXPECT_EQ(VERDICT_INFECTED, Verdict(&cell, L""));
    EXPECT_EQ(0u, list.GetEntryCount());
}

TEST_F(VerdictTest, PathsAreListedInTheAnsiCodePage) {
    fake.scan_status = SCAN_STATUS_PATTERN_MATCH;
    fake.threat_name = L"T";
    HANDLE cell = reinterpret_cast<HANDLE>(0x20);
    const wchar_t wide[] = L"C:\\caf\u00e9.exe";
    ASSERT_EQ(VERDICT_BLOCKED, Verdict(&cell, wide));
    char ansi[64] = {};
    // The code page differs between machines, so the expected key is converted at run time instead
    // of being written out as bytes. The length -1 includes the terminating null.
    ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, sizeof ansi, nullptr, nullptr), 0);
    EXPECT_EQ(0, list.LookupBlocked(ansi));
}

// The conversions give what the code page itself makes of a text, ASCII or not.
TEST(TextConversionTest, AnsiTextIsTheCodePagesOwn) {
    // The texts include both sides of the ASCII limit, 0x7F as the last ASCII character and 0x80
    // as the first beyond it, so a shortcut for ASCII text that is off by one would show up.
    const wchar_t* const texts[] = {L"",         L"C:\\dir\\a.exe",    L"\x01\x7F",
                                    L"\x7F\x80", L"C:\\caf\u00e9.exe", L"\u4E00"};
    for (const wchar_t* text : texts) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(text)));
        char expected[1024] = {};
        BOOL used_default = FALSE;
        // WC_NO_BEST_FIT_CHARS rules out look-alikes: a character without an exact counterpart
        // becomes the default character and sets used_default.
        ASSERT_GT(WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, expected,
                                      sizeof expected, nullptr, &used_default),
                  0);
        AnsiText exact;
        // Whether a text can be held depends on the machine's code page, so the expected answer is
        // taken from Windows: the exact conversion must fail just when a default character was
        // needed.
        EXPECT_EQ(WideToAnsiExact(text, &exact), !used_default);
        if (used_default) {
            // A failed conversion leaves no text behind, so a caller cannot go on with a key that
            // belongs to some other path.
            EXPECT_EQ(exact.get(), nullptr);
        } else {
            EXPECT_STREQ(exact.get(), expected);
            AnsiText plain;
            EXPECT_TRUE(WideToAnsi(text, &plain));
            EXPECT_STREQ(plain.get(), expected);
        }
    }
}

// Wide paths that the ANSI code page can hold only by a look-alike or the default character:
// each would share its black-list key with another file's.
TEST_F(VerdictTest, PathsTheAnsiCodePageCannotHoldAreNeverListed) {
    struct Case {
        const char* name;
        const wchar_t* path;
        const char* look_alike;  // what a best-fit conversion makes of it
    };
    const Case cases[] = {
        {"full-width backslash", L"C:\\dir\uFF3Ca.exe", "C:\\dir\\a.exe"},
        {"a with macron", L"C:\\dir\\\u0101.exe", "C:\\dir\\a.exe"},
        {"not in the code page", L"C:\\dir\\\u4E00.exe", "C:\\dir\\?.exe"},
    };
    // These two entries sit under the keys an inexact conversion would produce. If such a key were
    // used for the lookup, a clean file from the table would be answered with BLOCKED on the
    // strength of an entry that is not its own.
    ASSERT_EQ(0, list.AddEntry("C:\\dir\\a.exe", "Other"));
    ASSERT_EQ(0, list.AddEntry("C:\\dir\\?.exe", "Other"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE cell = reinterpret_cast<HANDLE>(0x20);
        fake.scan_status = SCAN_STATUS_CLEAN;
        EXPECT_EQ(VERDICT_CLEAN, Verdict(&cell, c.path)) << "took another file's entry";
        cell = reinterpret_cast<HANDLE>(0x20);
        fake.scan_status = SCAN_STATUS_PATTERN_MATCH;
        fake.threat_name = L"T";
        LoggedEvents events;
        EXPECT_EQ(VERDICT_INFECTED, Verdict(&cell, c.path)) << "infected: still denied";
        // The list cannot hold it; the event log has the name as the driver gave it.
        const std::vector<SvcEventRecord> records = events.Stop();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].m_id, SVC_EVENT_DENIED_UNLISTED);
        EXPECT_EQ(records[0].m_inserts,
                  (std::vector<std::wstring>{c.path, L"T", L"10", L"unknown"}));
        BlackListEntry entry;
        // The infection must not touch the look-alike's entry either; writing it under the inexact
        // key would have meddled with another file's record.
        ASSERT_EQ(0, list.GetEntry(c.look_alike, &entry));
        EXPECT_EQ("Other", entry.m_threat_name);
    }
}

TEST_F(ScannerEngineTest, EngineFaultIsContainedAndTheInstanceNeverCalledAgain) {
    struct Case {
        const char* name;
        // Makes one call that faults and returns its code. ScanHandle has no code to return, so
        // its lambda turns the expected ENGINE_FAULT into 0 and anything else into -1.
        std::function<int32_t(ScannerEngine&)> call;
        int32_t answer;
    };
    int32_t status = 0;
    int32_t extra = 0;
    char name[16] = {};
    HANDLE cell = reinterpret_cast<HANDLE>(0x10);
    const Case cases[] = {
        {"by handle",
         [&](ScannerEngine& e) {
             const ScanOutcome outcome = e.ScanHandle(&cell, L"C:\\a.txt", 0, false);
             return outcome.failure == ScanFailure::ENGINE_FAULT ? 0 : -1;
         },
         0},
        {"by name",
         [&](ScannerEngine& e) {
             // The file only has to exist, so it is created and closed at once; an open handle
             // without sharing would keep ScanFile from opening it.
             CloseHandle(CreateFileA("fault_by_name.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
             int32_t result = e.ScanFile("fault_by_name.txt", &status, &extra, name, 16);
             DeleteFileA("fault_by_name.txt");
             return result;
         },
         -8},
        {"drive root", [&](ScannerEngine& e) { return e.ScanVolume(L"C:\\", &status); }, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.Reset();
        ScannerEngine faulting;
        ASSERT_EQ(0, faulting.Initialize(false));
        SCAN_INSTANCE instance = *fake.alive.begin();
        // Set only after Initialize, so the fault happens in the scan under test and the engine
        // already has an instance to give up.
        fake.scan_faults = true;
        cell = reinterpret_cast<HANDLE>(0x10);
        EXPECT_EQ(c.answer, c.call(faulting));
        EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), faulting.FaultCode());
        ASSERT_EQ(1, fake.CountCalls("faulting scan"));

        // Not scanned, stopped nor destroyed again, whatever is asked of it.
        fake.scan_faults = false;
        // From here on the library must not be entered again, so the number of recorded calls has
        // to stay at this value through all the requests below.
        size_t calls = fake.calls.size();
        cell = reinterpret_cast<HANDLE>(0x10);
        EXPECT_EQ(ScanFailure::ENGINE_FAULT,
                  faulting.ScanHandle(&cell, L"C:\\b.txt", 0, false).failure);
        EXPECT_EQ(nullptr, cell);
        EXPECT_EQ(-4, faulting.ScanVolume(L"C:\\", &status));
        faulting.RequestStop();
        faulting.CancelScan();
        BOOLEAN shutdown = 7;
        // Answers like a failed destroy: -1, with the flag left at 7. An instance that has faulted
        // may be in a broken state, so it is not handed back to the library even to be destroyed.
        EXPECT_EQ(-1, faulting.Release(&shutdown));
        EXPECT_EQ(7, shutdown);
        EXPECT_EQ(calls, fake.calls.size()) << fake.calls.back();
        // The instance is deliberately left behind: the fake still counts it as alive.
        EXPECT_EQ(1u, fake.alive.count(instance));
    }
}

// A scratch file in the test's working folder.
class ScratchFile {
public:
    // CREATE_ALWAYS empties a file left by an earlier run. The handle is closed right away, since
    // the engine opens the file by name itself.
    explicit ScratchFile(const char* name) : m_path(name) {
        HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        CloseHandle(file);
    }
    // The scan may already have deleted the file; DeleteFileA then just fails, and the result is
    // not needed.
    ~ScratchFile() { DeleteFileA(m_path.c_str()); }
    const char* path() const { return m_path.c_str(); }
    bool Exists() const { return GetFileAttributesA(m_path.c_str()) != INVALID_FILE_ATTRIBUTES; }

private:
    std::string m_path;
};

TEST_F(ScannerEngineTest, ScanFileChecksItsArguments) {
    int32_t status = 0;
    int32_t extra = 0;
    char name[16];
    EXPECT_EQ(-1, engine.ScanFile("a", &status, &extra, name, 16));
    ASSERT_EQ(0, engine.Initialize(true));
    struct Case {
        const char* path;
        int32_t* status;
        int32_t* extra;
        char* name;
        int32_t length;
        int32_t code;
    };
    // The code follows the position of the bad argument: path -2, status -3, extra -4, name -5,
    // and a length of 0 or below -6. Only one argument is wrong in each row.
    const Case cases[] = {
        {nullptr, &status, &extra, name, 16, -2}, {"a", nullptr, &extra, name, 16, -3},
        {"a", &status, nullptr, name, 16, -4},    {"a", &status, &extra, nullptr, 16, -5},
        {"a", &status, &extra, name, 0, -6},      {"a", &status, &extra, name, -1, -6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, engine.ScanFile(c.path, c.status, c.extra, c.name, c.length));
    EXPECT_EQ(0, fake.CountCalls("ScanObject"));
}

TEST_F(ScannerEngineTest, ScanFileScansTheOpenFileAndCopiesTheThreatName) {
    ASSERT_EQ(0, engine.Initialize(true));
    ScratchFile file("scanfile_infected.bin");
    wchar_t full[MAX_PATH];
    // The test passes a relative name, but the library must receive the full path, so the expected
    // value is resolved against the current folder.
    GetFullPathNameW(L"scanfile_infected.bin", MAX_PATH, full, nullptr);
    fake.threat_name = L"Eicar.Test";
    // Infections found by handle are the on-demand "done"; other statuses pass unchanged.
    const uint32_t statuses[][2] = {{SCAN_STATUS_PATTERN_MATCH, 5},
                                    {SCAN_STATUS_HASH_MATCH, 5},
                                    {SCAN_STATUS_DONE, 5},
                                    {SCAN_STATUS_FAILED, 9}};
    for (const auto& scanned : statuses) {
        fake.scans.clear();
        fake.scan_status = scanned[0];
        int32_t status = -1;
        int32_t extra = -1;
        char name[32];
        EXPECT_EQ(0, engine.ScanFile(file.path(), &status, &extra, name, sizeof name));
        EXPECT_EQ(static_cast<int32_t>(scanned[1]), status) << scanned[0];
        // The name is handed over whenever the engine gives one, even with status 9, which is not
        // an infection. Callers have to go by the status.
        EXPECT_STREQ("Eicar.Test", name);
        ASSERT_EQ(1u, fake.scans.size());
        EXPECT_EQ(99u, fake.scans[0].kind) << "by handle";
        EXPECT_NE(nullptr, fake.scans[0].file);
        EXPECT_EQ(full, fake.scans[0].path);
    }
    EXPECT_TRUE(file.Exists()) << "no delete without ACTION_DELETE";
}

TEST_F(ScannerEngineTest, ScanFileCutsALongThreatName) {
    ASSERT_EQ(0, engine.Initialize(true));
    fake.scan_status = SCAN_STATUS_DONE;
    fake.threat_name = L"Very.Long.Threat.Name";
    int32_t status = -1;
    int32_t extra = -1;
    char name[8];
    std::memset(name, 'x', sizeof name);
    ScratchFile file("scanfile_long_name.bin");
    // The length counts the terminating null: 5 leaves room for the four letters of "Very". The
    // buffer is larger than that, so the 'x' at index 5 shows that nothing is written past the
    // given length.
    EXPECT_EQ(0, engine.ScanFile(file.path(), &status, &extra, name, 5));
    EXPECT_STREQ("Very", name);
    EXPECT_EQ('x', name[5]);
}

TEST_F(ScannerEngineTest, ScanFileWithDeleteAction) {
    ASSERT_EQ(0, engine.Initialize(true));
    engine.SetAction(ScannerEngine::ACTION_DELETE);
    int32_t status = -1;
    int32_t extra = -1;
    char name[64];

    // A clean file: no threat name, nothing deleted.
    ScratchFile clean("scanfile_clean.bin");
    // The scan itself succeeds here, but without a threat name the code is -8, the same as for a
    // failed or faulting scan. This code alone therefore does not tell a clean file from one that
    // could not be scanned.
    EXPECT_EQ(-8, engine.ScanFile(clean.path(), &status, &extra, name, sizeof name));
    EXPECT_TRUE(clean.Exists());

    // An infected file is deleted.
    fake.scan_status = SCAN_STATUS_DONE;
    fake.threat_name = L"Eicar.Test";
    ScratchFile infected("scanfile_delete.bin");
    EXPECT_EQ(0, engine.ScanFile(infected.path(), &status, &extra, name, sizeof name));
    EXPECT_FALSE(infected.Exists());

    // Nobody else can remove the file while it is scanned; the scan's own delete still does.
    fake.delete_scanned_file = true;
    ScratchFile removed("scanfile_removed.bin");
    EXPECT_EQ(0, engine.ScanFile(removed.path(), &status, &extra, name, sizeof name));
    EXPECT_FALSE(removed.Exists());

    // A folder is refused before any scan.
    fake.delete_scanned_file = false;
    fake.scans.clear();
    // A folder left over from an interrupted run serves just as well, so its presence is not an
    // error.
    ASSERT_TRUE(CreateDirectoryA("scanfile_folder", nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ScannerEngine::SCAN_FILE_REFUSED,
              engine.ScanFile("scanfile_folder", &status, &extra, name, sizeof name));
    EXPECT_TRUE(fake.scans.empty());
    // Removing a folder that is gone would fail, so this also shows that the delete action did not
    // touch it.
    EXPECT_TRUE(RemoveDirectoryA("scanfile_folder"));
}

// A threat name alone is no infection: only the statuses that say infected delete the file.
TEST_F(ScannerEngineTest, ScanFileDeletesOnlyWhenTheStatusSaysInfected) {
    ASSERT_EQ(0, engine.Initialize(true));
    engine.SetAction(ScannerEngine::ACTION_DELETE);
    const struct {
        uint32_t engine_status;
        bool deleted;
    } cases[] = {
        {SCAN_STATUS_PATTERN_MATCH, true},
        {SCAN_STATUS_HASH_MATCH, true},
        {SCAN_STATUS_DONE, true},
        {SCAN_STATUS_CLEAN, false},
        {SCAN_STATUS_STOPPED, false},
        {SCAN_STATUS_FAILED, false},
        {7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine_status);
        fake.scan_status = c.engine_status;
        // With a name present ScanFile returns 0 for every status in the table, the clean one
        // included, so neither the code nor the name can be what decides about deleting.
        fake.threat_name = L"Named.Anyway";
        int32_t status = -1;
        int32_t extra = -1;
        char name[64];
        ScratchFile file("scanfile_status.bin");
        EXPECT_EQ(0, engine.ScanFile(file.path(), &status, &extra, name, sizeof name));
        // Deleting goes by the status as handed back: pattern and hash matches have become
        // SCAN_STATUS_DONE by then, so this one value covers all three infected rows.
        EXPECT_EQ(status == static_cast<int32_t>(SCAN_STATUS_DONE), c.deleted) << status;
        EXPECT_EQ(file.Exists(), !c.deleted);
    }
}

TEST_F(InitializedEngineTest, ScanFileReportsAFailedScan) {
    fake.scan_result = SCAN_E_FAILURE;
    // A name is given on purpose: the -8 then comes from the failed scan and not from a missing
    // name.
    fake.threat_name = L"T";
    int32_t status = -1;
    int32_t extra = -1;
    char name[8];
    ScratchFile file("scanfile_failed.bin");
    EXPECT_EQ(-8, engine.ScanFile(file.path(), &status, &extra, name, sizeof name));
    EXPECT_TRUE(file.Exists());
}

TEST_F(ScannerEngineTest, ScanVolume) {
    int32_t status = -1;
    EXPECT_EQ(-1, engine.ScanVolume(L"D:\\", &status));
    ASSERT_EQ(0, engine.Initialize(false));
    EXPECT_EQ(-2, engine.ScanVolume(L"D:\\", nullptr));

    fake.scan_status = 3;
    EXPECT_EQ(0, engine.ScanVolume(L"D:\\", &status));
    // Handed on as the engine gave it, whereas ScanFile would turn this pattern match into 5.
    EXPECT_EQ(3, status);
    ASSERT_EQ(1u, fake.scans.size());
    EXPECT_EQ(1u, fake.scans[0].kind);
    EXPECT_EQ(L"D:\\", fake.scans[0].path);
    EXPECT_EQ(L"D:\\", fake.scans[0].path_again);

    fake.scan_result = SCAN_E_FAILURE;
    // Put back to -1 so that the check below can see whether the failed scan wrote the engine's
    // status, still 3, into it.
    status = -1;
    EXPECT_EQ(-4, engine.ScanVolume(L"D:\\", &status));
    EXPECT_EQ(-1, status);
}

TEST_F(InitializedEngineTest, RequestStopSetsTheStopOption) {
    EXPECT_EQ(0, engine.RequestStop());
    // The request only sets an option: the instance is still alive in the fake and stays with the
    // engine until Release.
    EXPECT_TRUE(fake.OptionSet(*fake.alive.begin(), SCAN_OPT_STOP));
}

}  // namespace
