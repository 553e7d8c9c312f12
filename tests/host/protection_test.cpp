// The judgement of whether the machine is protected, when the self-test is due, and what the
// signature database says of itself.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "host/svc_protection.h"
#include "host/svc_self_test_job.h"
#include "win_handles.h"

namespace {

// The facts of a machine with nothing wrong. Fields not set here keep their defaults, so each case
// below changes just what it is about.
SvcProtectionFacts Protected() {
    SvcProtectionFacts facts;
    facts.phase = SVC_PHASE_STARTED;
    facts.connection_started = true;
    facts.self_test = SVC_SELF_TEST_DETECTED;
    return facts;
}

TEST(Protection, LevelAndReasonFollowTheWorstFact) {
    // Each case spoils the good facts and names the level and a piece of the reason that must
    // result. In empty_slots bit n stands for slot n: 0x0A is binary 1010, so slots 1 and 3 are
    // empty and 4 of the 6 engines are left. Slot 5 (0x20) is the on-demand engine, which is why
    // 0x1F, with slots 0 to 4 empty, counts as no engine while 0x20 alone is only degraded.
    const struct {
        const char* name;
        // Lambdas without a capture convert to a plain function pointer, so a case must not
        // capture anything.
        void (*change)(SvcProtectionFacts*);
        SvcProtectionLevel level;
        const wchar_t* reason;  // a part of the reasons
    } cases[] = {
        {"all well", [](SvcProtectionFacts*) {}, SVC_PROTECTING, L"every access the filter"},
        {"evaluation", [](SvcProtectionFacts* f) { f->evaluation = true; }, SVC_PROTECTING,
         L"nothing on this machine is intercepted"},
        {"start delay", [](SvcProtectionFacts* f) { f->phase = SVC_PHASE_STARTING; },
         SVC_PROTECTION_STARTING, L"no access is scanned yet"},
        {"start failed", [](SvcProtectionFacts* f) { f->phase = SVC_PHASE_FAILED; },
         SVC_NOT_PROTECTING, L"the start failed"},
        {"stopping", [](SvcProtectionFacts* f) { f->phase = SVC_PHASE_STOPPING; },
         SVC_NOT_PROTECTING, L"stopping"},
        {"scanning ended", [](SvcProtectionFacts* f) { f->scanning_ended = true; },
         SVC_NOT_PROTECTING, L"ended scanning"},
        {"no engine", [](SvcProtectionFacts* f) { f->empty_slots = 0x3F; }, SVC_NOT_PROTECTING,
         L"no engine"},
        {"connection restarting", [](SvcProtectionFacts* f) { f->connection_started = false; },
         SVC_PROTECTION_DEGRADED, L"being started again"},
        {"two slots empty", [](SvcProtectionFacts* f) { f->empty_slots = 0x0A; },
         SVC_PROTECTION_DEGRADED, L"engines 4 of 6: slot 1, 3 answers from the black list"},
        // The on-demand engine scans no access: alone it protects nothing, and without it
        // every access is still scanned.
        {"only the on-demand engine", [](SvcProtectionFacts* f) { f->empty_slots = 0x1F; },
         SVC_NOT_PROTECTING, L"no engine"},
        {"no on-demand engine", [](SvcProtectionFacts* f) { f->empty_slots = 0x20; },
         SVC_PROTECTION_DEGRADED, L"no on-demand engine: scan-and-delete"},
        {"test file missed",
         [](SvcProtectionFacts* f) { f->self_test = SVC_SELF_TEST_NOT_DETECTED; },
         SVC_PROTECTION_DEGRADED, L"did not detect the standard test file"},
        {"self-test not run", [](SvcProtectionFacts* f) { f->self_test = SVC_SELF_TEST_NOT_RUN; },
         SVC_PROTECTION_DEGRADED, L"has not run yet"},
        {"sample not written",
         [](SvcProtectionFacts* f) {
             // The error code goes with this result; the reason must show it as "error 5".
             f->self_test = SVC_SELF_TEST_NO_SAMPLE;
             f->self_test_error = 5;
         },
         SVC_PROTECTION_DEGRADED, L"could not be written (error 5)"},
        {"failed scans", [](SvcProtectionFacts* f) { f->failed_scans_last_minute = 3; },
         SVC_PROTECTION_DEGRADED, L"3 scans failed in the last minute"},
        {"every reason named",
         [](SvcProtectionFacts* f) {
             // Two faults of the same level: the reason has to name both, joined by "; ", and not
             // stop at the first.
             f->empty_slots = 0x01;
             f->failed_scans_last_minute = 1;
         },
         SVC_PROTECTION_DEGRADED, L"answers from the black list only; 1 scans failed"},
        // A stop outranks what the engines say; evaluation never makes a fault look protected.
        {"stopping without engines",
         [](SvcProtectionFacts* f) {
             // Both facts lead to the same level, so only the reason can show which of them won.
             f->phase = SVC_PHASE_STOPPING;
             f->empty_slots = 0x3F;
         },
         SVC_NOT_PROTECTING, L"the service is stopping"},
        {"evaluation degraded",
         [](SvcProtectionFacts* f) {
             // Evaluation alone still counts as protecting; with a failed self-test the lower
             // level must win.
             f->evaluation = true;
             f->self_test = SVC_SELF_TEST_SCAN_FAILED;
         },
         SVC_PROTECTION_DEGRADED, L"did not complete"},
    };
    for (const auto& c : cases) {
        SvcProtectionFacts facts = Protected();
        c.change(&facts);
        const SvcProtectionJudgement judgement = SvcJudgeProtection(facts);
        EXPECT_EQ(judgement.level, c.level) << c.name;
        // Searches for a piece, so the wording around it may change without breaking the case.
        EXPECT_NE(judgement.reason.find(c.reason), std::wstring::npos)
            << c.name << ": " << std::string(judgement.reason.begin(), judgement.reason.end());
    }
}

TEST(Protection, SelfTestIsDueAtStartAfterARepairAndRetriedAfterAFailure) {
    // The calls build on each other: the monitor remembers the last result, its time and the
    // number of filled slots. The first argument of SelfTestDue is that number, the last the tick
    // count.
    SvcProtectionMonitor monitor;
    const DWORD t = 1000;
    EXPECT_TRUE(monitor.SelfTestDue(6, t)) << "never run";
    monitor.RecordSelfTest(SVC_SELF_TEST_DETECTED, 0, 6, t);
    EXPECT_FALSE(monitor.SelfTestDue(6, t + 1));
    // This call matters for the next one. Six slots were not due at t + 1 but are at t + 3, so the
    // drop to 5 seen here has to be remembered.
    EXPECT_FALSE(monitor.SelfTestDue(5, t + 2)) << "a slot emptied: nothing new to prove";
    EXPECT_TRUE(monitor.SelfTestDue(6, t + 3)) << "the repaired slot's engine came back";
    monitor.RecordSelfTest(SVC_SELF_TEST_DETECTED, 0, 6, t + 3);
    // Tested past the retry time, to show that only a failure starts the retry clock.
    EXPECT_FALSE(monitor.SelfTestDue(6, t + 4 + SvcProtectionMonitor::kSelfTestRetryMs))
        << "a detected sample is not retried";
    // A request makes the test due although the last one succeeded and no slot has changed.
    monitor.AskSelfTest();
    EXPECT_TRUE(monitor.SelfTestDue(6, t + 5)) << "a reload asks for one";
    monitor.RecordSelfTest(SVC_SELF_TEST_NOT_DETECTED, 0, 6, t + 5);
    // A failure is not retried at once, which would repeat the scan at each look.
    EXPECT_FALSE(monitor.SelfTestDue(6, t + 6));
    // The retry time runs from the recorded failure at t + 5, and the test is due at exactly its
    // end.
    EXPECT_TRUE(monitor.SelfTestDue(6, t + 5 + SvcProtectionMonitor::kSelfTestRetryMs));
}

TEST(Protection, FailedScansCountOverTheLastMinuteOnly) {
    SvcProtectionMonitor monitor;
    const DWORD minute = SvcProtectionMonitor::kFailedScanWindowMs;
    // The tick count wraps every 49.7 days: the window holds across it.
    const DWORD t = 0xFFFFFFFFu - 500;
    // The argument is a running total. The 10 failures of the first look have no known time, so
    // they serve only as the base for later differences.
    EXPECT_EQ(monitor.FailedScansLastMinute(10, t), 0u) << "the total before the first look";
    // 12 - 10 = 2 new failures. The tick count has wrapped by now: t + 1000 is 499.
    EXPECT_EQ(monitor.FailedScansLastMinute(12, t + 1000), 2u);
    // 15 - 10 = 5: the two from t + 1000 are still less than a minute old.
    EXPECT_EQ(monitor.FailedScansLastMinute(15, t + minute), 5u);
    // The two from t + 1000 are now one millisecond over a minute old and drop out, which leaves
    // the 3 seen at t + minute.
    EXPECT_EQ(monitor.FailedScansLastMinute(15, t + minute + 1001), 3u);
    EXPECT_EQ(monitor.FailedScansLastMinute(15, t + 3 * minute), 0u);
}

std::wstring TempFile(const char* text) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    // With the process id this makes each name unique, both within a run and between test programs
    // running at the same time.
    static int made = 0;
    const std::wstring path = std::wstring(folder) + L"qor-db-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++made) + L".db";
    // Binary mode keeps the \r\n and \n of the cases as they are written. The temporary stream
    // closes at the end of the statement, so the file is complete before anyone reads it.
    std::ofstream(path.c_str(), std::ios::binary) << text;
    return path;
}

TEST(Protection, SignatureDatabaseTellsItsTimeAndVersionLine) {
    // The line is found whatever the case of "Version"; spaces before the value, a closing \r and
    // control characters do not become part of it, while a quote does. A file without the line,
    // even an empty one, is still read with success and has an empty version.
    const struct {
        const char* text;
        const wchar_t* version;
    } cases[] = {
        {"# Signatures\r\n# Version: 2027.01.03 (daily)\r\npattern 41 A\r\n",
         L"2027.01.03 (daily)"},
        {"# version:   7\npattern 41 A\n", L"7"},
        {"pattern 41 A\n", L""},
        {"# Version: a\x01\"b\n", L"a\"b"},
        {"", L""},
    };
    for (const auto& c : cases) {
        const std::wstring path = TempFile(c.text);
        // Filled beforehand so that a result left untouched shows up: the version must be cleared
        // when the file names none.
        std::wstring written = L"x";
        std::wstring version = L"x";
        ASSERT_TRUE(SvcReadSignatureDatabase(path, &written, &version));
        EXPECT_EQ(version, c.version) << c.text;
        // 10 characters of date, a space and 8 of time.
        EXPECT_EQ(written.size(), 19u) << "YYYY-MM-DD hh:mm:ss";
        DeleteFileW(path.c_str());
    }
    std::wstring written;
    std::wstring version;
    EXPECT_FALSE(
        SvcReadSignatureDatabase(L"C:\\no-such-folder-qor\\qorscan.db", &written, &version));
}

}  // namespace

// A scan that stays inside its engine until the test lets it go. What it uses is shared with
// its thread, which may outlive the test when the job abandons it.
class HeldScan {
public:
    // Lets the scan go on every way out of a test, so that no thread is left waiting for ever.
    ~HeldScan() { Release(); }
    // The returned function holds its own reference to the shared part and not this object, so it
    // stays valid on a thread that runs on after the HeldScan is gone.
    SvcSelfTestJob::Scan Scan() {
        std::shared_ptr<Shared> shared = m_shared;
        return [shared](DWORD* error) {
            // Counted before the wait, so a scan that is stuck already shows in Calls().
            ++shared->calls;
            WaitForSingleObject(shared->release.Get(), INFINITE);
            *error = 7;
            return SVC_SELF_TEST_NOT_DETECTED;
        };
    }
    void Release() { SetEvent(m_shared->release.Get()); }
    int Calls() const { return m_shared->calls.load(); }

private:
    struct Shared {
        // Manual reset and not signalled at first: once released it stays open, so later scans
        // pass straight through.
        KernelHandle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        std::atomic<int> calls{0};
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

TEST(SelfTestJob, AScanThatReturnsGivesItsResult) {
    SvcSelfTestJob job;
    // Starts at 1 so that the 0 expected below proves that a scan which sets no error does not
    // leave the caller's old value standing.
    DWORD error = 1;
    EXPECT_EQ(job.Run([](DWORD*) { return SVC_SELF_TEST_DETECTED; }, INFINITE, &error),
              SVC_SELF_TEST_DETECTED);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(job.Run(
                  [](DWORD* e) {
                      *e = 5;
                      // The error the scan stored must reach the caller together with the result.
                      return SVC_SELF_TEST_NO_SAMPLE;
                  },
                  INFINITE, &error),
              SVC_SELF_TEST_NO_SAMPLE);
    EXPECT_EQ(error, 5u);
}

TEST(SelfTestJob, AStuckScanIsNeitherWaitedForNorStartedAgain) {
    HeldScan held;
    SvcSelfTestJob job;
    DWORD error = 0;
    // The scan waits for an event nobody has set yet, so 50 ms always run out and the job reports
    // a failed scan.
    EXPECT_EQ(job.Run(held.Scan(), 50, &error), SVC_SELF_TEST_SCAN_FAILED) << "not in time";
    // An unbounded wait: a run that waited for the stuck scan would never return here.
    EXPECT_EQ(job.Run(held.Scan(), INFINITE, &error), SVC_SELF_TEST_SCAN_FAILED);
    EXPECT_EQ(held.Calls(), 1) << "a second scan was started beside the stuck one";
    // A wait of 0 only asks: the scan is still inside its engine.
    EXPECT_FALSE(job.Returned(0));

    held.Release();
    // Waits until the stuck scan has really ended; only then may the job start another.
    EXPECT_TRUE(job.Returned(INFINITE));
    // The same job is usable again. The event is still set, so this scan returns at once, and its
    // own result and error come back, not the earlier failure.
    EXPECT_EQ(job.Run(held.Scan(), INFINITE, &error), SVC_SELF_TEST_NOT_DETECTED);
    EXPECT_EQ(error, 7u);
    EXPECT_EQ(held.Calls(), 2);
}

TEST(SelfTestJob, AnAbandonedScanIsNoLongerWaitedFor) {
    // Declared before the job and so destroyed after it: the scan is still held while the job goes
    // away, just the case that abandoning is for.
    HeldScan held;
    SvcSelfTestJob job;
    DWORD error = 0;
    // With no time to wait, Run gives up at once and leaves the scan running.
    EXPECT_EQ(job.Run(held.Scan(), 0, &error), SVC_SELF_TEST_SCAN_FAILED);
    job.Abandon();
    EXPECT_TRUE(job.Returned(0)) << "a stop would wait for it a second time";
    // The abandoned thread still ends cleanly on what it shares with the job.
}
