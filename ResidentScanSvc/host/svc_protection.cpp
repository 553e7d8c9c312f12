/*
 * Judges from a snapshot of facts how far the service protects the machine, and tells the state
 * key and the event log when that judgement changes. SvcJudgeProtection depends on its facts
 * alone: it tries not protecting, starting and degraded in that order, and what is left is
 * protecting. SvcProtectionMonitor holds what must last between looks: the last self-test, the
 * history of failed scans and the report last published. It takes no lock, so calls to one monitor
 * must not overlap. The caller passes in the millisecond clock, and ages are unsigned differences
 * that stay right when the DWORD wraps.
 */
#include "svc_protection.h"

#include <cwctype>
#include <vector>

#include "eventlog/svc_event_log.h"
#include "win_handles.h"

namespace {

void Add(std::wstring* reasons, const std::wstring& reason) {
    if (!reasons->empty()) *reasons += L"; ";
    *reasons += reason;
}

// What keeps every access from being scanned; empty when nothing does.
std::wstring NotProtectingReasons(const SvcProtectionFacts& facts) {
    std::wstring reasons;
    if (facts.phase == SVC_PHASE_FAILED) Add(&reasons, L"the start failed; the service stops");
    if (facts.phase == SVC_PHASE_STOPPING) Add(&reasons, L"the service is stopping");
    // A failed or stopping phase settles the matter, so the engines and the connection are not
    // looked at and add no further reasons.
    if (!reasons.empty()) return reasons;
    // The empty slots count only while the connection runs. Without that test a start delay with
    // no engine yet would be judged not protecting instead of starting.
    if (facts.scanning_ended)
        Add(&reasons,
            L"the filter library ended scanning (a scanner-stop that keeps it stopped); accesses "
            L"are answered from the black list until the service starts again");
    else if (facts.connection_started && SvcScanningEngineCount(facts) == 0)
        Add(&reasons, L"no engine: every access is answered from the black list");
    return reasons;
}

// Empty only for a detected result. DegradedReasons takes any other text as a reason, so a service
// that has left the start delay stays degraded until a self-test detects the file.
std::wstring SelfTestReason(const SvcProtectionFacts& facts) {
    switch (facts.self_test) {
        case SVC_SELF_TEST_DETECTED:
            return std::wstring();
        case SVC_SELF_TEST_NOT_RUN:
            return L"the self-test has not run yet";
        case SVC_SELF_TEST_NOT_DETECTED:
            return L"self-test: the engine did not detect the standard test file";
        case SVC_SELF_TEST_SCAN_FAILED:
            return L"self-test: the scan of the standard test file did not complete";
        case SVC_SELF_TEST_NO_ENGINE:
            return L"self-test: no on-demand engine to scan the standard test file";
        case SVC_SELF_TEST_NO_SAMPLE:
            return L"self-test: the standard test file could not be written (error " +
                   std::to_wstring(facts.self_test_error) + L")";
    }
    return L"self-test: unknown result";
}

std::wstring DegradedReasons(const SvcProtectionFacts& facts) {
    std::wstring reasons;
    // With no connection the engine slots, the self-test and the failed scans are left out, so the
    // reason names this one cause alone.
    if (!facts.connection_started) {
        Add(&reasons, L"the filter connection is being started again");
        return reasons;
    }
    // One bit a slot, scanner slots lowest; both counts must stay below 32 for the shift. With 5
    // scanning slots of 6 the masks are 31 and 63. If empty_slots is 34 (bits 1 and 5),
    // empty_scanning is 2 and the text says "engines 4 of 6: slot 1", while bit 5, outside the
    // scanning mask, adds the on-demand reason.
    const uint32_t scanning = (1u << facts.scanning_slots) - 1;
    const uint32_t all = (1u << facts.engine_slots) - 1;
    const uint32_t empty_scanning = facts.empty_slots & scanning;
    if (empty_scanning != 0)
        Add(&reasons, L"engines " + std::to_wstring(SvcEngineCount(facts)) + L" of " +
                          std::to_wstring(facts.engine_slots) + L": slot " +
                          SvcSlotList(empty_scanning, facts.scanning_slots) +
                          L" answers from the black list only");
    if (facts.empty_slots & all & ~scanning)
        Add(&reasons, L"no on-demand engine: scan-and-delete and the self-test wait for one");
    const std::wstring self_test = SelfTestReason(facts);
    if (!self_test.empty()) Add(&reasons, self_test);
    if (facts.failed_scans_last_minute != 0)
        Add(&reasons,
            std::to_wstring(facts.failed_scans_last_minute) + L" scans failed in the last minute");
    return reasons;
}

SvcProtectionJudgement Judgement(SvcProtectionLevel level, std::wstring reason) {
    SvcProtectionJudgement judgement;
    judgement.level = level;
    judgement.reason = std::move(reason);
    return judgement;
}

bool StartsWithCaseBlind(const std::string& text, const char* prefix) {
    for (size_t i = 0; prefix[i] != '\0'; ++i) {
        // The length test comes first, so a text shorter than the prefix is a mismatch and is not
        // read past its end. The casts keep bytes above 0x7F from reaching towlower as negative
        // values.
        if (i >= text.size() || std::towlower(static_cast<unsigned char>(text[i])) !=
                                    std::towlower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// The text after "# Version:" on one of the file's first lines; empty when none has it.
std::wstring VersionLine(const std::string& head) {
    const char kPrefix[] = "# Version:";
    size_t begin = 0;
    while (begin < head.size()) {
        size_t end = head.find('\n', begin);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (StartsWithCaseBlind(line, kPrefix)) {
            std::wstring version;
            // sizeof counts the terminating null, so the copy starts at index 10, just after the
            // colon. "# version:  1.2" gives "1.2": leading spaces go, trailing ones stay. The
            // first line with the prefix ends the search, even when no text follows it.
            for (size_t i = sizeof kPrefix - 1; i < line.size(); ++i) {
                const unsigned char c = static_cast<unsigned char>(line[i]);
                // Printable ASCII only: the line reaches the registry and JSON as it is.
                if (c >= 0x20 && c < 0x7F) version += static_cast<wchar_t>(c);
            }
            const size_t first = version.find_first_not_of(L' ');
            return first == std::wstring::npos ? std::wstring() : version.substr(first);
        }
        begin = end + 1;
    }
    return std::wstring();
}

}  // namespace

const wchar_t* SvcProtectionName(SvcProtectionLevel level) {
    switch (level) {
        case SVC_PROTECTING:
            return SVC_LEVEL_PROTECTING;
        case SVC_PROTECTION_STARTING:
            return L"starting";
        case SVC_PROTECTION_DEGRADED:
            return L"degraded";
        case SVC_NOT_PROTECTING:
            return L"not protecting";
    }
    // A value outside the enum gets the worst level's name, so it cannot read as protected.
    // SvcProtectionEventId falls back the same way; keep the two in step.
    return L"not protecting";
}

DWORD SvcProtectionEventId(SvcProtectionLevel level) {
    switch (level) {
        case SVC_PROTECTING:
            return SVC_EVENT_PROTECTING;
        case SVC_PROTECTION_STARTING:
            return SVC_EVENT_PROTECTION_STARTING;
        case SVC_PROTECTION_DEGRADED:
            return SVC_EVENT_PROTECTION_DEGRADED;
        case SVC_NOT_PROTECTING:
            return SVC_EVENT_NOT_PROTECTING;
    }
    return SVC_EVENT_NOT_PROTECTING;
}

const wchar_t* SvcSelfTestName(SvcSelfTest result) {
    switch (result) {
        case SVC_SELF_TEST_NOT_RUN:
            return L"not run";
        case SVC_SELF_TEST_DETECTED:
            return L"detected";
        case SVC_SELF_TEST_NOT_DETECTED:
            return L"not detected";
        case SVC_SELF_TEST_SCAN_FAILED:
            return L"scan failed";
        case SVC_SELF_TEST_NO_ENGINE:
            return L"no engine";
        case SVC_SELF_TEST_NO_SAMPLE:
            return L"no sample";
    }
    return L"unknown";
}

std::wstring SvcSlotList(uint32_t slots, int engine_slots) {
    std::wstring text;
    for (int slot = 0; slot < engine_slots; ++slot) {
        if (!(slots & (1u << slot))) continue;
        if (!text.empty()) text += L", ";
        text += std::to_wstring(slot);
    }
    return text;
}

namespace {

int EnginesBelow(const SvcProtectionFacts& facts, int slots) {
    int engines = 0;
    // A set bit means an empty slot, so clear bits are counted. With empty_slots 34, five slots
    // hold 4 engines and six slots also hold 4. Bits at or above the given count are ignored.
    for (int slot = 0; slot < slots; ++slot) engines += (facts.empty_slots >> slot & 1u) ? 0 : 1;
    return engines;
}

}  // namespace

int SvcEngineCount(const SvcProtectionFacts& facts) {
    return EnginesBelow(facts, facts.engine_slots);
}

int SvcScanningEngineCount(const SvcProtectionFacts& facts) {
    return EnginesBelow(facts, facts.scanning_slots);
}

SvcProtectionJudgement SvcJudgeProtection(const SvcProtectionFacts& facts) {
    const std::wstring not_protecting = NotProtectingReasons(facts);
    if (!not_protecting.empty()) return Judgement(SVC_NOT_PROTECTING, not_protecting);
    // Tested before the degraded reasons, because a connection not yet started is expected during
    // the start delay and would otherwise be reported as one being started again.
    if (facts.phase == SVC_PHASE_STARTING)
        return Judgement(SVC_PROTECTION_STARTING, L"the start delay: no access is scanned yet");
    const std::wstring degraded = DegradedReasons(facts);
    if (!degraded.empty()) return Judgement(SVC_PROTECTION_DEGRADED, degraded);
    return Judgement(SVC_PROTECTING,
                     facts.evaluation
                         ? L"every access the simulated driver reports is scanned; the platform "
                           L"libraries are the evaluation stand-ins, nothing on this machine is "
                           L"intercepted"
                         : L"every access the filter library delivers is scanned");
}

std::wstring SvcLocalTimeText(const FILETIME& time) {
    FILETIME local;
    SYSTEMTIME parts;
    if (!FileTimeToLocalFileTime(&time, &local) || !FileTimeToSystemTime(&local, &parts))
        return std::wstring();
    wchar_t text[32];
    // The size is in characters, not bytes; a four-digit year makes 19 of them and the null.
    swprintf(text, 32, L"%04u-%02u-%02u %02u:%02u:%02u", parts.wYear, parts.wMonth, parts.wDay,
             parts.wHour, parts.wMinute, parts.wSecond);
    return text;
}

bool SvcReadSignatureDatabase(const std::wstring& path, std::wstring* written,
                              std::wstring* version) {
    // Shared every way: the engine opens it whenever an engine is made.
    const FileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // On this return both outputs keep what they held. Once the file is open the result is true,
    // and a time or version that cannot be read comes back empty.
    if (file.Get() == INVALID_HANDLE_VALUE) return false;
    FILETIME last_write;
    written->clear();
    if (GetFileTime(file.Get(), nullptr, nullptr, &last_write))
        *written = SvcLocalTimeText(last_write);
    char head[4096];
    DWORD read = 0;
    // A failed read counts as an empty head. Only the first 4096 bytes are searched, so a version
    // line further down is not found.
    if (!ReadFile(file.Get(), head, sizeof head, &read, nullptr)) read = 0;
    *version = VersionLine(std::string(head, read));
    return true;
}

bool SvcProtectionMonitor::SelfTestDue(int engines, DWORD now_ms) {
    // The minimum is lowered before the comparison, so losing an engine does not make a test due
    // but its return does: from 6 engines to 5 the minimum becomes 5, and back at 6 the test is
    // due. A drop that falls between two calls goes unseen.
    if (engines < m_fewest_engines) m_fewest_engines = engines;
    // The request is not cleared here; it stands until RecordSelfTest, so a test that is due but
    // not recorded is still due at the next look.
    if (m_self_test_asked || engines > m_fewest_engines) return true;
    return m_self_test != SVC_SELF_TEST_DETECTED && now_ms - m_self_test_at >= kSelfTestRetryMs;
}

void SvcProtectionMonitor::RecordSelfTest(SvcSelfTest result, DWORD error, int engines,
                                          DWORD now_ms) {
    m_self_test_asked = false;
    m_self_test = result;
    m_self_test_error = error;
    // Starts the minimum afresh from the engines present at this test, so that an engine's return
    // already answered by it does not ask for another.
    m_fewest_engines = engines;
    m_self_test_at = now_ms;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    m_self_test_time = SvcLocalTimeText(now);
}

uint64_t SvcProtectionMonitor::FailedScansLastMinute(uint64_t total, DWORD now_ms) {
    // The baseline is the newest look at least a window old, so no failure between two looks
    // falls out of the count.
    while (m_failed_scans.size() > 1 && now_ms - m_failed_scans[1].first >= kFailedScanWindowMs)
        m_failed_scans.pop_front();
    m_failed_scans.emplace_back(now_ms, total);
    // For looks at 0, 30, 60 and 90 seconds with totals 10, 12, 15 and 15, the last drops the look
    // at 0, takes the one at 30 as baseline and returns 15 - 12 = 3. The first look returns 0. The
    // total must not go down between looks, since the subtraction is unsigned.
    return total - m_failed_scans.front().second;
}

void SvcProtectionMonitor::Publish(SvcProtectionLevel level, SvcPublishedProtection report) {
    report.level = SvcProtectionName(level);
    const bool level_changed = !m_level_known || level != m_level;
    // The comparison leaves out the time of change, which is filled in only below; whatever the
    // caller put in report.since is replaced.
    if (!level_changed && m_key_current && SvcSameProtection(report, m_last)) return;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    report.since = level_changed ? SvcLocalTimeText(now) : m_last.since;
    // A key that could not be written is written again at the next look.
    m_key_current = SvcPublishProtection(report) == 0;
    // Kept even when the key could not be written: the retry then finds the level unchanged, takes
    // the time of change from here and writes no second event.
    m_last = report;
    if (!level_changed) return;
    m_level_known = true;
    m_level = level;
    const WORD type = level == SVC_PROTECTING || level == SVC_PROTECTION_STARTING
                          ? EVENTLOG_INFORMATION_TYPE
                      : level == SVC_PROTECTION_DEGRADED ? EVENTLOG_WARNING_TYPE
                                                         : EVENTLOG_ERROR_TYPE;
    SvcReportEventInserts(SvcProtectionEventId(level), type, &report.reason, 1);
}
