// The logging thread: what it writes, in which order, what it holds back and what it drops,
// with a writer and a clock of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/svc_event_log.h"
#include "eventlog/svc_event_logger.h"

namespace {

class Capture {
public:
    std::vector<SvcEventRecord> Records() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_records;
    }
    // Holds the writer inside its first write until Open.
    void Close() { m_closed = true; }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_closed = false;
        }
        m_changed.notify_all();
    }
    bool WaitForWriting(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return m_writing >= count; });
    }
    std::atomic<uint64_t> now{1000};

    // A full event log: entries are refused until this is false again.
    std::atomic<bool> refusing{false};

    static bool Write(const SvcEventRecord& record, void* context) {
        auto* self = static_cast<Capture*>(context);
        std::unique_lock<std::mutex> lock(self->m_lock);
        ++self->m_writing;
        self->m_changed.notify_all();
        self->m_changed.wait(lock, [&] { return !self->m_closed; });
        if (self->refusing) return false;
        self->m_records.push_back(record);
        return true;
    }
    static uint64_t Clock(void* context) { return static_cast<Capture*>(context)->now.load(); }

    SvcEventLoggerSettings Settings(uint32_t per_minute, size_t capacity = 256) {
        SvcEventLoggerSettings settings;
        settings.detections_per_minute = per_minute;
        settings.capacity = capacity;
        settings.writer = &Capture::Write;
        settings.clock = &Capture::Clock;
        settings.context = this;
        return settings;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<SvcEventRecord> m_records;
    size_t m_writing = 0;
    bool m_closed = false;
};

using Inserts = std::vector<std::wstring>;

TEST(EventLogger, WritesWhatWasQueuedInOrderWithItsFieldsBeforeItStops) {
    Capture capture;
    SvcEventLogger logger;
    ASSERT_TRUE(logger.Start(capture.Settings(60)));
    // A name no ANSI code page holds, exactly as the driver gave it.
    const std::wstring outside = L"C:\\q\\\u4E2D\u6587\U0001F600.com";
    EXPECT_TRUE(logger.PostDetection(SVC_EVENT_DENIED_UNLISTED, outside.c_str(), nullptr, 10));
    EXPECT_TRUE(logger.PostDetection(SVC_EVENT_DETECTION, L"C:\\q\\eicar.com", L"EICAR-Test", 2));
    EXPECT_TRUE(
        logger.PostDecision(SVC_EVENT_RELEASED, {L"C:\\q\\eicar.com", L"0", L"7", L"D\\u"}));
    logger.Stop();

    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].m_id, SVC_EVENT_DENIED_UNLISTED);
    EXPECT_EQ(records[0].m_type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(records[0].m_inserts, (Inserts{outside, L"unknown", L"10", L"unknown"}));
    EXPECT_EQ(records[1].m_id, SVC_EVENT_DETECTION);
    EXPECT_EQ(records[1].m_inserts,
              (Inserts{L"C:\\q\\eicar.com", L"EICAR-Test", L"2", L"unknown"}));
    EXPECT_EQ(records[2].m_id, SVC_EVENT_RELEASED);
    EXPECT_EQ(records[2].m_type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(records[2].m_inserts, (Inserts{L"C:\\q\\eicar.com", L"0", L"7", L"D\\u"}));
    EXPECT_EQ(logger.LostCount(), 0u);
}

TEST(EventLogger, HoldsBackDetectionsPastTheLimitButNeverDecisions) {
    Capture capture;
    SvcEventLogger logger;
    ASSERT_TRUE(logger.Start(capture.Settings(3)));
    for (int i = 0; i < 10; ++i) {
        const std::wstring path = L"C:\\d" + std::to_wstring(i);
        EXPECT_EQ(logger.PostDetection(SVC_EVENT_DETECTION, path.c_str(), L"T", 2), i < 3) << i;
        EXPECT_TRUE(logger.PostDecision(SVC_EVENT_BLOCKED, {path, L"0", L"1", L"D\\u"})) << i;
    }
    logger.Stop();

    size_t detections = 0;
    size_t decisions = 0;
    const auto records = capture.Records();
    for (const auto& record : records) {
        detections += record.m_id == SVC_EVENT_DETECTION;
        decisions += record.m_id == SVC_EVENT_BLOCKED;
    }
    EXPECT_EQ(detections, 3u);
    EXPECT_EQ(decisions, 10u);
    ASSERT_FALSE(records.empty());
    // The summary of what the running window held back follows everything at the stop.
    EXPECT_EQ(records.back().m_id, SVC_EVENT_DETECTIONS_SUPPRESSED);
    EXPECT_EQ(records.back().m_inserts, Inserts{L"7"});
}

TEST(EventLogger, WritesTheSummaryOnceTheMinuteHasPassedWithoutFurtherDetections) {
    Capture capture;
    SvcEventLogger logger;
    ASSERT_TRUE(logger.Start(capture.Settings(1)));
    EXPECT_TRUE(logger.PostDetection(SVC_EVENT_DETECTION, L"C:\\a", L"T", 2));
    EXPECT_FALSE(logger.PostDetection(SVC_EVENT_DETECTION, L"C:\\a", L"T", 2));
    EXPECT_FALSE(logger.PostDetection(SVC_EVENT_DETECTION, L"C:\\b", L"T", 2));
    capture.now += SvcDetectionLimiter::WINDOW_MS;
    // Written by the running thread, not by the stop.
    EXPECT_TRUE(capture.WaitForWriting(2));
    logger.Stop();
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].m_id, SVC_EVENT_DETECTIONS_SUPPRESSED);
    EXPECT_EQ(records[1].m_inserts, Inserts{L"2"});
}

// A stalled event log never makes a poster wait: the queue fills, the rest is dropped and
// counted, and the count is written once the log moves again.
TEST(EventLogger, AFullQueueDropsAndCountsInsteadOfWaiting) {
    Capture capture;
    SvcEventLogger logger;
    ASSERT_TRUE(logger.Start(capture.Settings(60, 4)));
    capture.Close();
    EXPECT_TRUE(logger.PostDecision(SVC_EVENT_REMOVED, {L"first"}));
    ASSERT_TRUE(capture.WaitForWriting(1));
    int queued = 0;
    for (int i = 0; i < 10; ++i) {
        queued += logger.PostDecision(SVC_EVENT_REMOVED, {std::to_wstring(i)});
    }
    EXPECT_EQ(queued, 4);
    EXPECT_EQ(logger.LostCount(), 6u);
    capture.Open();
    logger.Stop();

    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[4].m_inserts, Inserts{L"3"});
    EXPECT_EQ(records[5].m_id, SVC_EVENT_EVENTS_LOST);
    EXPECT_EQ(records[5].m_inserts, Inserts{L"6"});
}

// A full event log loses entries: their count is written once it takes entries again.
TEST(EventLogger, RefusedEntriesAreCountedAndTheCountWrittenOnceTheLogTakesEntriesAgain) {
    Capture capture;
    SvcEventLogger logger;
    ASSERT_TRUE(logger.Start(capture.Settings(60)));
    capture.refusing = true;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(logger.PostDecision(SVC_EVENT_REMOVED, {L"refused"}));
    // The three and the count's first try, refused too; its next try waits for an entry the log
    // takes (the test's clock stands still). A try after the log accepts again would come first.
    ASSERT_TRUE(capture.WaitForWriting(4));
    capture.refusing = false;
    EXPECT_TRUE(logger.PostDecision(SVC_EVENT_REMOVED, {L"taken"}));
    ASSERT_TRUE(capture.WaitForWriting(5));
    logger.Stop();

    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].m_inserts, Inserts{L"taken"});
    EXPECT_EQ(records[1].m_id, SVC_EVENT_WRITES_FAILED);
    EXPECT_EQ(records[1].m_inserts, Inserts{L"3"});
}

// Engine events come from the scanner threads: queued, with the poster's last error, and held
// back by a limit of their own, so a file that faults the engine in a loop floods nothing.
TEST(EventLogger, EngineEventsAreQueuedAndHeldBackByTheirOwnLimit) {
    Capture capture;
    SvcEventLogger logger;
    EXPECT_FALSE(logger.PostTextEvent(L"before", SVC_EVENT_ERROR));
    ASSERT_TRUE(logger.Start(capture.Settings(2)));
    for (int i = 0; i < 5; ++i) {
        SetLastError(31);
        EXPECT_TRUE(logger.PostTextEvent(L"Antivirus engine fault 7 in slot 1", SVC_EVENT_ERROR));
    }
    EXPECT_TRUE(logger.PostTextEvent(L"made anew", SVC_EVENT_SUCCESS));
    EXPECT_TRUE(logger.PostTextEvent(L"one too many", SVC_EVENT_SUCCESS));
    // Detections have their own limit.
    EXPECT_TRUE(logger.PostDetection(SVC_EVENT_DETECTION, L"C:\\a", L"T", 2));
    logger.Stop();

    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].m_id, SVC_EVENT_ERROR);
    EXPECT_EQ(records[0].m_type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(records[0].m_inserts, Inserts{L"Antivirus engine fault 7 in slot 1 [31]"});
    EXPECT_EQ(records[1].m_type, EVENTLOG_SUCCESS);
    EXPECT_EQ(records[1].m_inserts[0].rfind(L"made anew [", 0), 0u);
    EXPECT_EQ(records[2].m_id, SVC_EVENT_DETECTION);
    EXPECT_EQ(records[3].m_id, SVC_EVENT_TEXT_EVENTS_SUPPRESSED);
    EXPECT_EQ(records[3].m_inserts, Inserts{L"5"});
}

TEST(EventLogger, DropsWhatComesWhileItDoesNotRunAndRestarts) {
    Capture capture;
    SvcEventLogger logger;
    EXPECT_FALSE(logger.PostDecision(SVC_EVENT_ADDED, {L"before"}));
    EXPECT_FALSE(logger.PostDetection(SVC_EVENT_DETECTION, L"C:\\x", L"T", 2));
    ASSERT_TRUE(logger.Start(capture.Settings(60)));
    logger.Stop();
    EXPECT_FALSE(logger.PostDecision(SVC_EVENT_ADDED, {L"after"}));
    logger.Stop();
    ASSERT_TRUE(logger.Start(capture.Settings(60)));
    EXPECT_TRUE(logger.PostDecision(SVC_EVENT_ADDED, {L"again"}));
    logger.Stop();
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].m_inserts, Inserts{L"again"});
}

}  // namespace

namespace {

TEST(EventLoggerSetting, DetectionsAMinuteFromTheRegistryOrTheDefault) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, SVC_PARAMETERS_KEY, 0, nullptr, 0,
                              KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegDeleteValueW(key, SVC_DETECTION_EVENTS_VALUE);
    EXPECT_EQ(SvcReadDetectionEventsPerMinute(), SVC_DEFAULT_DETECTION_EVENTS_PER_MINUTE);
    const struct {
        const char* what;
        DWORD type;
        DWORD value;
        uint32_t limit;
    } cases[] = {
        {"set", REG_DWORD, 5, 5},
        {"the maximum", REG_DWORD, SVC_MAX_DETECTION_EVENTS_PER_MINUTE,
         SVC_MAX_DETECTION_EVENTS_PER_MINUTE},
        {"zero", REG_DWORD, 0, SVC_DEFAULT_DETECTION_EVENTS_PER_MINUTE},
        {"beyond the maximum", REG_DWORD, SVC_MAX_DETECTION_EVENTS_PER_MINUTE + 1,
         SVC_DEFAULT_DETECTION_EVENTS_PER_MINUTE},
        {"all bits", REG_DWORD, 0xFFFFFFFF, SVC_DEFAULT_DETECTION_EVENTS_PER_MINUTE},
        {"not a number", REG_BINARY, 5, SVC_DEFAULT_DETECTION_EVENTS_PER_MINUTE},
    };
    for (const auto& c : cases) {
        RegSetValueExW(key, SVC_DETECTION_EVENTS_VALUE, 0, c.type,
                       reinterpret_cast<const BYTE*>(&c.value), sizeof(c.value));
        EXPECT_EQ(SvcReadDetectionEventsPerMinute(), c.limit) << c.what;
    }
    RegDeleteValueW(key, SVC_DETECTION_EVENTS_VALUE);
    RegCloseKey(key);
}

}  // namespace
