// The run loop's order of component calls, events and status reports, with the waits made short.
#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/svc_event_log.h"
#include "host/svc_run_loop.h"
#include "host/svc_service_control.h"

namespace {

using Lines = std::vector<std::string>;

// One ordered record of everything the run loop does, from any thread.
class Journal {
public:
    // Called from the loop's thread and from the test's own, hence the lock. Each line wakes
    // WaitFor, which then counts again.
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(line);
        m_changed.notify_all();
    }
    // Returns a copy, so the caller can compare it without the lock while the loop goes on
    // writing.
    Lines Snapshot() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    // Blocks until the line has been recorded at least count times since the journal was made. It
    // counts the whole record, so a line added before the call is not missed.
    void WaitFor(const std::string& line, size_t count) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] {
            size_t seen = 0;
            // The comparison adds 1 for a match and 0 otherwise.
            for (const auto& l : m_lines) seen += l == line;
            return seen >= count;
        });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    Lines m_lines;
};

// A state that is not listed is printed as its number, so it still shows in a failed comparison.
std::string StateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED:
            return "STOPPED";
        case SERVICE_START_PENDING:
            return "START_PENDING";
        case SERVICE_STOP_PENDING:
            return "STOP_PENDING";
        case SERVICE_RUNNING:
            return "RUNNING";
        default:
            return std::to_string(state);
    }
}

// Keeps the low byte of each character, which is enough for the ASCII event texts compared here.
std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text; ++text) out += static_cast<char>(*text);
    return out;
}

// Status reports as "status <state> cp=<checkpoint> accepts=<controls> hint=<wait hint>".
SvcServiceControl::StatusSink RecordStatus(Journal& journal) {
    // Stands in for the call that reports to the service manager. It holds the journal by
    // reference, so the journal must outlive the control that owns this sink.
    return [&journal](SERVICE_STATUS_HANDLE, const SERVICE_STATUS& s) {
        EXPECT_EQ(s.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        std::string exit;
        // The exit codes are added only when one of them is set, so the lines of a normal run stay
        // short and a failed start stands out as "exit=1066/1".
        if (s.dwWin32ExitCode != 0 || s.dwServiceSpecificExitCode != 0) {
            exit = " exit=" + std::to_string(s.dwWin32ExitCode) + "/" +
                   std::to_string(s.dwServiceSpecificExitCode);
        }
        journal.Add("status " + StateName(s.dwCurrentState) +
                    " cp=" + std::to_string(s.dwCheckPoint) +
                    " accepts=" + std::to_string(s.dwControlsAccepted) +
                    " hint=" + std::to_string(s.dwWaitHint) + exit);
        // Tells the control that the report was accepted.
        return TRUE;
    };
}

// Events as "<S|W|E> <text>".
SvcEventSink RecordEvents(Journal& journal) {
    return [&journal](const wchar_t* message, DWORD id) {
        // Any id other than error and warning is written as S.
        const char* type = id == SVC_EVENT_ERROR ? "E" : id == SVC_EVENT_WARNING ? "W" : "S";
        journal.Add(std::string(type) + " " + Narrow(message));
    };
}

// What the fake components answer; as it stands everything succeeds and nothing is missing. The
// cases fill it by position, so the order of the fields must not change: {5, 0, 0, 0, L"", L""} is
// a filter start that fails with 5.
struct FakeResults {
    int32_t start_filter = 0;
    int start_pipe = 0;
    int32_t stop_filter = 0;
    int32_t save = 0;
    std::wstring missing;
    std::wstring stand_ins;
};

// Writes a line for each start, stop, save and destroy and gives back the result set for it. The
// order of the lines is therefore the order of the loop's calls.
class FakeComponents : public SvcComponents {
public:
    FakeComponents(Journal& journal, FakeResults results)
        : m_journal(journal), m_results(results) {}

    // Runs on the loop's thread in the middle of Build, which lets a test send a stop at an exact
    // point without a second thread.
    std::function<void()> on_build;

    void StartEventLogger() override { m_journal.Add("start logger"); }
    void StopEventLogger() override { m_journal.Add("stop logger"); }
    void ReloadSettings() override { m_journal.Add("reload"); }
    void Build() override {
        m_journal.Add("build");
        // The Has functions answer true from here on, so the loop finds something to stop and
        // destroy only after a build.
        m_built = true;
        if (on_build) on_build();
    }
    // Neither this nor EvaluationStandIns writes a line: they only answer a question, and the
    // event that follows shows the answer.
    std::wstring MissingPlatformLibrary() override { return m_results.missing; }
    std::wstring EvaluationStandIns() override { return m_results.stand_ins; }
    int32_t StartFilter() override { return Log("start filter", m_results.start_filter); }
    int StartPipeServer() override { return Log("start pipe", m_results.start_pipe); }
    bool HasFilter() const override { return m_built; }
    bool HasPipeServer() const override { return m_built; }
    bool HasBlackList() const override { return m_built; }
    int32_t StopFilter() override { return Log("stop filter", m_results.stop_filter); }
    void StopPipeServer() override { m_journal.Add("stop pipe"); }
    int32_t SaveBlackList() override { return Log("save", m_results.save); }
    void DestroyFilter() override { m_journal.Add("destroy filter"); }
    void DestroyPipeServer() override { m_journal.Add("destroy pipe server"); }
    void DestroyClientPipe() override { m_journal.Add("destroy client pipe"); }
    void DestroyBlackList() override { m_journal.Add("destroy black list"); }

private:
    // The line is recorded before the result is returned, so a failed call is in the record as
    // well.
    int Log(const std::string& line, int result) {
        m_journal.Add(line);
        return result;
    }
    Journal& m_journal;
    FakeResults m_results;
    bool m_built = false;
};

// The 9 is SERVICE_ACCEPT_STOP (1) plus SERVICE_ACCEPT_PARAMCHANGE (8). The checkpoint is 0
// because nothing is pending.
const std::string kRunning = "status RUNNING cp=0 accepts=9 hint=0";
const std::string kStopped = "status STOPPED cp=0 accepts=9 hint=0";
// A start that failed ends as a failure, the service-specific code naming the part (1 the
// filter connection, 2 the pipe server), so that the recovery actions apply.
const std::string kFilterFailed = kStopped + " exit=1066/1";
// 1066 is ERROR_SERVICE_SPECIFIC_ERROR, which sends the service manager to the second number for
// the reason.
const std::string kPipeFailed = kStopped + " exit=1066/2";

// Everything from the filter stop on, for a stop and a save that succeed.
Lines CleanShutdown(const std::string& stopped = kStopped) {
    // The order carries the rules of a shutdown. The filter and the pipe stop first; the black
    // list is then saved while it still exists, and only after that are the objects destroyed.
    // STOPPED comes last, because the process may end as soon as the service manager has seen it.
    return {"stop filter",
            "W Minidriver interface cleanly stop",
            "W Stopping pipe server",
            "stop pipe",
            "stop logger",
            "W Saving quarantine file",
            "save",
            "W Quarantine file cleanly saved",
            "W Deleting minidriver",
            "destroy filter",
            "W Deleting pipe server",
            "destroy pipe server",
            "W Deleting pipe client",
            "destroy client pipe",
            "W Deleting black list manager",
            "destroy black list",
            stopped};
}

// Takes head by value, so the caller's list stays as it was.
Lines Concat(Lines head, const Lines& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Short waits for the tests; the shipped cycle is 29 waits of one second.
const SvcRunTiming kFastTiming{1, 29};

// A run as the service main function does it: start-pending first, then the loop.
struct ServiceRun {
    // The order of the members matters: they are built from top to bottom, and both control and
    // components keep a reference to the journal.
    Journal journal;
    SvcServiceControl control{RecordStatus(journal)};
    FakeComponents components;
    explicit ServiceRun(FakeResults results) : components(journal, results) {
        // The record has to be set up before the first report, which sends it.
        control.InitializeRecord();
        control.Report(SERVICE_START_PENDING, 0, 3000);
    }
    // Returns what the loop returns and blocks until it ends, so a test that has to act in the
    // meantime runs it on a thread.
    BOOL Loop(const SvcRunTiming& timing = kFastTiming) {
        return SvcRunLoop(control, components, RecordEvents(journal), timing);
    }
};

// Nothing is accepted while the start is pending, hence 0 in place of the usual 9. It is the first
// pending report, so its checkpoint is 1.
const std::string kStartPending = "status START_PENDING cp=1 accepts=0 hint=3000";

TEST(RunLoop, StopDuringFirstCycleAttemptsNoStartButShutsDownFully) {
    ServiceRun run({});
    // The stop arrives before the first wait; a long cycle shows that it cuts the wait short.
    run.components.on_build = [&] { SvcHandleControl(run.control, SERVICE_CONTROL_STOP); };
    // 29 waits of 60000 ms make 29 minutes: a stop that did not cut the wait short could not go
    // unnoticed.
    EXPECT_TRUE(run.Loop({60000, 29}));

    // No start line and no second RUNNING may follow the build. The stop has checkpoint 2 because
    // the pending start used 1.
    const Lines expected =
        Concat({kStartPending, kRunning, "start logger", "build",
                "status STOP_PENDING cp=2 accepts=9 hint=30", "S Finalizing cleanly"},
               CleanShutdown());
    EXPECT_EQ(run.journal.Snapshot(), expected);
}

// A start that fails: the faked results and all the lines that must follow the first full cycle.
// The lines before them are the same in each case.
struct FailedStartCase {
    const char* name;
    FakeResults results;
    Lines after_build;
};

class RunLoopFailedStart : public testing::TestWithParam<FailedStartCase> {};

TEST_P(RunLoopFailedStart, EndsWithoutFurtherWaitsAndShutsDown) {
    ServiceRun run(GetParam().results);
    // The loop returns TRUE for a failed start too; the failure is told by the exit codes of the
    // last status.
    EXPECT_TRUE(run.Loop());
    // One full cycle passes before the single start attempt.
    const Lines expected = Concat({kStartPending, kRunning, "start logger", "build", kRunning},
                                  GetParam().after_build);
    EXPECT_EQ(run.journal.Snapshot(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunLoopFailedStart,
    testing::Values(FailedStartCase{"FilterStartFails",
                                    {5, 0, 0, 0, L"", L""},
                                    Concat({"start filter", "W Start Listening 5",
                                            "E Error initializing Antivirus On Access engine"},
                                           CleanShutdown(kFilterFailed))},
                    // No "Start Listening" without a driver: the missing library is named.
                    FailedStartCase{"FilterLibraryMissing",
                                    {0, 0, 0, 0, L"QORFLT.DLL", L""},
                                    Concat({"E QORFLT.DLL is missing from the program folder: no "
                                            "file access is scanned. Install the suite's filter "
                                            "library and scanning engine beside the service",
                                            "E Error initializing Antivirus On Access engine"},
                                           CleanShutdown(kFilterFailed))},
                    // The stand-ins are named before the start that could read as protection.
                    FailedStartCase{"EvaluationStandInsNamed",
                                    {0, -1, 0, 0, L"", L"QORFLT.DLL and SCAN.DLL"},
                                    Concat({"W QORFLT.DLL and SCAN.DLL in the program folder are "
                                            "the evaluation stand-ins: only the simulated "
                                            "driver's accesses are scanned, nothing on this "
                                            "machine is intercepted. Install the suite's filter "
                                            "library and scanning engine to protect it",
                                            "start filter", "W Start Listening 0", "start pipe",
                                            "E Error initializing Pipe server"},
                                           CleanShutdown(kPipeFailed))},
                    FailedStartCase{"PipeThreadFails",
                                    {0, -1, 0, 0, L"", L""},
                                    Concat({"start filter", "W Start Listening 0", "start pipe",
                                            "E Error initializing Pipe server"},
                                           CleanShutdown(kPipeFailed))},
                    FailedStartCase{"NegativeStartResultAndFailingStopAndSave",
                                    {-7, 0, -1, -2, L"", L""},
                                    {"start filter",
                                     "W Start Listening -7",
                                     "E Error initializing Antivirus On Access engine",
                                     "stop filter",
                                     "W Could not cleanly stop antivirus engine",
                                     "W Stopping pipe server",
                                     "stop pipe",
                                     "stop logger",
                                     "W Saving quarantine file",
                                     "save",
                                     "W Could not cleanly save quarantine file",
                                     "W Deleting minidriver",
                                     "destroy filter",
                                     "W Deleting pipe server",
                                     "destroy pipe server",
                                     "W Deleting pipe client",
                                     "destroy client pipe",
                                     "W Deleting black list manager",
                                     "destroy black list",
                                     kFilterFailed}}),
    [](const testing::TestParamInfo<FailedStartCase>& info) { return info.param.name; });

// Drops repeats of a line that directly follow it: the number of heartbeats depends on timing.
Lines WithoutRepeats(const Lines& lines) {
    Lines out;
    for (const auto& line : lines) {
        // Only neighbours are compared: RUNNING, RUNNING, start, RUNNING becomes RUNNING, start,
        // RUNNING. empty() has to be asked first, as an empty list has no back().
        if (out.empty() || out.back() != line) out.push_back(line);
    }
    return out;
}

TEST(RunLoop, StartsOnceInSecondCycleThenBeatsUntilStopped) {
    ServiceRun run({});
    // Written on the loop's thread and read only after join, so it needs no lock.
    BOOL result = FALSE;
    std::thread loop([&] { result = run.Loop(); });
    // Three heartbeats after the start: the start is not repeated in later cycles.
    run.journal.WaitFor(kRunning, 5);
    // Sent from another thread than the loop's, as the service manager's controls arrive in a real
    // service.
    SvcHandleControl(run.control, SERVICE_CONTROL_STOP);
    loop.join();
    EXPECT_TRUE(result);

    // All heartbeats after the start shrink to one RUNNING. A start that was repeated in a later
    // cycle would stand between them and break the sequence.
    const Lines expected =
        Concat({kStartPending, kRunning, "start logger", "build", kRunning, "start filter",
                "W Start Listening 0", "start pipe", kRunning,
                "status STOP_PENDING cp=2 accepts=9 hint=30", "S Finalizing cleanly"},
               CleanShutdown());
    EXPECT_EQ(WithoutRepeats(run.journal.Snapshot()), expected);
}

// The parameter-change control reloads the settings within a wait step, once per control, with
// no status report and no pause in the cycle.
TEST(RunLoop, ParamChangeReloadsTheSettingsWithoutStopping) {
    ServiceRun run({});
    BOOL result = FALSE;
    // Waits of 5 ms leave the cycle at 145 ms, so the reloads do not depend on a cycle coming to
    // its end.
    std::thread loop([&] { result = run.Loop({5, 29}); });
    // Once the pipe has started, nothing but heartbeats is written without a control, so the
    // reloads have a fixed place in the record.
    run.journal.WaitFor("start pipe", 1);
    SvcHandleControl(run.control, SERVICE_CONTROL_PARAMCHANGE);
    run.journal.WaitFor("reload", 1);
    // Sent only when the first reload is on record, so that two reloads mean one for each control
    // and cannot be two controls merged into one.
    SvcHandleControl(run.control, SERVICE_CONTROL_PARAMCHANGE);
    run.journal.WaitFor("reload", 2);
    // Sent after the second reload is recorded, so that the stop cannot overtake it.
    SvcHandleControl(run.control, SERVICE_CONTROL_STOP);
    loop.join();
    EXPECT_TRUE(result);
    const Lines expected =
        Concat({kStartPending, "start logger", "build", "start filter", "W Start Listening 0",
                "start pipe", "reload", "reload", "status STOP_PENDING cp=2 accepts=9 hint=30",
                "S Finalizing cleanly"},
               CleanShutdown());
    // Heartbeats fall anywhere in the cycles; they are not what is tested here.
    Lines seen = run.journal.Snapshot();
    // Takes the heartbeats out wherever they stand; the lines left have a fixed order.
    seen.erase(std::remove(seen.begin(), seen.end(), kRunning), seen.end());
    EXPECT_EQ(seen, expected);
}

TEST(RunLoop, StopAfterTheLoopEndedReportsNothing) {
    // The filter start fails with 5, so the loop ends by itself and needs no thread and no stop.
    ServiceRun run({5, 0, 0, 0, L"", L""});
    run.Loop();
    const size_t before = run.journal.Snapshot().size();
    // STOPPED has been reported by now. Another STOP_PENDING would tell the service manager that
    // the service is alive again, so the late control must leave no line.
    SvcHandleControl(run.control, SERVICE_CONTROL_STOP);
    EXPECT_EQ(run.journal.Snapshot().size(), before);
}

// The pipe names are the service's before it reports running: no other program can take them
// during the start delay, while the components are built and the filter waits to start.
TEST(RunLoop, ClaimsThePipeNamesBeforeReportingRunning) {
    // Adds a line for the one call that the common fake does not record, so the other tests need
    // not expect it in their lists.
    struct ClaimingComponents : FakeComponents {
        using FakeComponents::FakeComponents;
        void ClaimPipeNames() override { journal->Add("claim pipe names"); }
        // A pointer of its own, because the journal of the base class is private. It has to be set
        // before the loop runs.
        Journal* journal = nullptr;
    };
    Journal journal;
    SvcServiceControl control{RecordStatus(journal)};
    ClaimingComponents components(journal, {});
    components.journal = &journal;
    // Stops the run inside the build, so the loop returns without a thread and before any start.
    components.on_build = [&] { SvcHandleControl(control, SERVICE_CONTROL_STOP); };
    // No pending start is reported here, so the claim must be the very first line of the journal.
    control.InitializeRecord();
    SvcRunLoop(control, components, RecordEvents(journal), kFastTiming);
    const Lines head = {"claim pipe names", kRunning, "start logger", "build"};
    const Lines seen = journal.Snapshot();
    // Ends the test if the record is too short, as the range of four lines below would otherwise
    // run past its end.
    ASSERT_GE(seen.size(), head.size());
    EXPECT_EQ(Lines(seen.begin(), seen.begin() + head.size()), head);
}

TEST(ServiceControl, SystemShutdownStopsLikeStopWithTimeForTheSave) {
    // The accept flag is added to the usual 9: with pre-shutdown (256) it makes 265, with shutdown
    // (4) it makes 13. The wait hint follows the control that arrives, not the flag: a plain stop
    // keeps 30 even where pre-shutdown is accepted, while the two system controls get 20000 for
    // the save.
    struct Case {
        DWORD control;
        DWORD accept;
        std::string stop_pending;
    } cases[] = {
        {SERVICE_CONTROL_PRESHUTDOWN, SERVICE_ACCEPT_PRESHUTDOWN,
         "status STOP_PENDING cp=1 accepts=265 hint=20000"},
        {SERVICE_CONTROL_SHUTDOWN, SERVICE_ACCEPT_SHUTDOWN,
         "status STOP_PENDING cp=1 accepts=13 hint=20000"},
        {SERVICE_CONTROL_STOP, SERVICE_ACCEPT_PRESHUTDOWN,
         "status STOP_PENDING cp=1 accepts=265 hint=30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop_pending);
        // A new journal and control for each case, so that the checkpoint of the stop is 1 each
        // time.
        Journal journal;
        SvcServiceControl control(RecordStatus(journal));
        control.InitializeRecord();
        // Set before the RUNNING report, since it is that report which tells the service manager
        // what to send.
        control.SetShutdownAccept(c.accept);
        ASSERT_TRUE(control.CreateStopEvent());
        control.Report(SERVICE_RUNNING, 0, 0);
        SvcHandleControl(control, c.control);
        EXPECT_EQ(journal.Snapshot(),
                  (Lines{"status RUNNING cp=0 accepts=" + std::to_string(9 | c.accept) + " hint=0",
                         c.stop_pending}));
        // A wait of 0 only looks at the stop event: the control must have set it as well as
        // reported the pending stop.
        EXPECT_TRUE(control.WaitForStop(0));
    }
    // Which of the two applies depends on the Windows the test runs on, so either is accepted.
    EXPECT_TRUE(SvcShutdownAcceptForThisSystem() == SERVICE_ACCEPT_PRESHUTDOWN ||
                SvcShutdownAcceptForThisSystem() == SERVICE_ACCEPT_SHUTDOWN);
}

TEST(ServiceControl, ControlsOtherThanStopShutdownAndParamChangeAreIgnored) {
    Journal journal;
    SvcServiceControl control(RecordStatus(journal));
    control.InitializeRecord();
    ASSERT_TRUE(control.CreateStopEvent());
    // 0x80 is the first of the codes that Windows leaves to a service's own use.
    const DWORD codes[] = {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_PAUSE,
                           SERVICE_CONTROL_CONTINUE, 0x80};
    for (DWORD code : codes) {
        SvcHandleControl(control, code);
    }
    // Not even an interrogation may produce a report, and none of the codes may set the stop
    // event.
    EXPECT_TRUE(journal.Snapshot().empty());
    EXPECT_FALSE(control.WaitForStop(0));
}

TEST(ServiceControl, CheckpointsCountOnlyPendingStatesAndNeverReset) {
    Journal journal;
    SvcServiceControl control(RecordStatus(journal));
    control.InitializeRecord();
    // The pending states take the checkpoints 1, 2 and 3, while RUNNING and STOPPED in between
    // show 0 without setting the count back. The accepted controls are 0 only while the start is
    // pending.
    const DWORD states[] = {SERVICE_START_PENDING, SERVICE_RUNNING,      SERVICE_STOP_PENDING,
                            SERVICE_STOPPED,       SERVICE_STOP_PENDING, SERVICE_RUNNING};
    for (DWORD state : states) control.Report(state, 0, 0);
    EXPECT_EQ(
        journal.Snapshot(),
        (Lines{"status START_PENDING cp=1 accepts=0 hint=0", "status RUNNING cp=0 accepts=9 hint=0",
               "status STOP_PENDING cp=2 accepts=9 hint=0", "status STOPPED cp=0 accepts=9 hint=0",
               "status STOP_PENDING cp=3 accepts=9 hint=0",
               "status RUNNING cp=0 accepts=9 hint=0"}));
}

TEST(ServiceControl, HeartbeatNeverFollowsStopPending) {
    Journal journal;
    SvcServiceControl control(RecordStatus(journal));
    control.InitializeRecord();
    // Has to exist before the stop is requested, because the request is passed on through it.
    ASSERT_TRUE(control.CreateStopEvent());
    control.ReportRunningUnlessStopping();
    // The stop is reported as pending at once, with checkpoint 1 as no pending start came before
    // it.
    control.RequestStop(SVC_STOP_WAIT_HINT_MS);
    // Must stay silent: RUNNING after STOP_PENDING would tell the service manager that the stop
    // was called off.
    control.ReportRunningUnlessStopping();
    EXPECT_EQ(journal.Snapshot(), (Lines{kRunning, "status STOP_PENDING cp=1 accepts=9 hint=30"}));
    EXPECT_TRUE(control.WaitForStop(0));
}

}  // namespace
