#pragma once
// Whether the service protects the machine, judged from what it sees of itself: its phase, the
// filter connection, the engines in their slots, the self-test's last scan of the standard test
// file and the scans that failed lately. Published in the state key for administrators' tools;
// each change of level is one event with the level's own id.
#include <windows.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "svc_published_state.h"

enum SvcProtectionLevel {
    SVC_PROTECTING,           // every access the filter library delivers is scanned
    SVC_PROTECTION_STARTING,  // the start delay: nothing is scanned yet
    SVC_PROTECTION_DEGRADED,  // scanning goes on, but some accesses are not scanned or not proven
    SVC_NOT_PROTECTING,       // no access is scanned
};

// "protecting", "starting", "degraded", "not protecting".
const wchar_t* SvcProtectionName(SvcProtectionLevel level);
// The level's event id (SVC_EVENT_PROTECTING ...).
DWORD SvcProtectionEventId(SvcProtectionLevel level);

enum SvcSelfTest {
    SVC_SELF_TEST_NOT_RUN,
    SVC_SELF_TEST_DETECTED,
    SVC_SELF_TEST_NOT_DETECTED,
    SVC_SELF_TEST_SCAN_FAILED,
    SVC_SELF_TEST_NO_ENGINE,
    SVC_SELF_TEST_NO_SAMPLE,
};

// "not run", "detected", "not detected", "scan failed", "no engine", "no sample".
const wchar_t* SvcSelfTestName(SvcSelfTest result);

struct SvcProtectionFacts {
    SvcPhase phase = SVC_PHASE_STARTING;
    bool connection_started = false;
    // A scanner-stop ended scanning until the next start.
    bool scanning_ended = false;
    int engine_slots = 6;
    // Slots below it serve the scanner threads; the others, the on-demand engine.
    int scanning_slots = 5;
    uint32_t empty_slots = 0;  // one bit a slot
    SvcSelfTest self_test = SVC_SELF_TEST_NOT_RUN;
    DWORD self_test_error = 0;  // of SVC_SELF_TEST_NO_SAMPLE
    uint64_t failed_scans_last_minute = 0;
    // The platform libraries are the evaluation stand-ins: only the simulated driver's accesses
    // reach the service.
    bool evaluation = false;
};

struct SvcProtectionJudgement {
    SvcProtectionLevel level = SVC_PROTECTION_STARTING;
    // Every reason for the level, "; " between them.
    std::wstring reason;
};

// "1, 3": the slots of engine_slots whose bit is set.
std::wstring SvcSlotList(uint32_t slots, int engine_slots);
// The slots that hold an engine.
int SvcEngineCount(const SvcProtectionFacts& facts);
// The scanner threads' slots that hold an engine.
int SvcScanningEngineCount(const SvcProtectionFacts& facts);
SvcProtectionJudgement SvcJudgeProtection(const SvcProtectionFacts& facts);

// "YYYY-MM-DD hh:mm:ss", local time, as the black list shows detections; empty when the clock
// cannot be converted.
std::wstring SvcLocalTimeText(const FILETIME& time);

// The signature database's last write and its version line ("# Version: <text>" among its first
// lines), read through one handle; false when the file cannot be opened.
bool SvcReadSignatureDatabase(const std::wstring& path, std::wstring* written,
                              std::wstring* version);

// Keeps what the judgement needs from one look to the next: when the self-test is due, the failed
// scans of the last minute, and the level last published.
class SvcProtectionMonitor {
public:
    // A failed self-test is tried again this long after.
    static constexpr DWORD kSelfTestRetryMs = 60000;
    static constexpr DWORD kFailedScanWindowMs = 60000;

    // The next look runs the self-test (a reload renewed the engines, a start).
    void AskSelfTest() { m_self_test_asked = true; }
    // Asked for, engines came back since the last one (a repair, a restart), or the last one
    // failed kSelfTestRetryMs ago. Called at each look, with the engines in their slots.
    bool SelfTestDue(int engines, DWORD now_ms);
    void RecordSelfTest(SvcSelfTest result, DWORD error, int engines, DWORD now_ms);
    SvcSelfTest LastSelfTest() const { return m_self_test; }
    DWORD LastSelfTestError() const { return m_self_test_error; }
    const std::wstring& LastSelfTestTime() const { return m_self_test_time; }

    // Of a running total of failed scans: those counted since the newest look at least
    // kFailedScanWindowMs ago (the first look's total is the baseline).
    uint64_t FailedScansLastMinute(uint64_t total, DWORD now_ms);

    // Publishes the level and report when anything in them changed; a change of level writes
    // the level's event and moves the time of change.
    void Publish(SvcProtectionLevel level, SvcPublishedProtection report);

private:
    bool m_self_test_asked = true;
    SvcSelfTest m_self_test = SVC_SELF_TEST_NOT_RUN;
    DWORD m_self_test_error = 0;
    std::wstring m_self_test_time;
    // The fewest engines seen since the last self-test.
    int m_fewest_engines = 0;
    DWORD m_self_test_at = 0;
    // (when, total) of each look within the window, oldest first.
    std::deque<std::pair<DWORD, uint64_t>> m_failed_scans;
    // The level of the last event; the report last written to the key (when m_key_current).
    bool m_level_known = false;
    SvcProtectionLevel m_level = SVC_PROTECTION_STARTING;
    bool m_key_current = false;
    SvcPublishedProtection m_last;
};
