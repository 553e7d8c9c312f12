#pragma once
// The service's logging thread: detections and administrators' decisions are queued by the
// threads that make them and written to the event log by one thread of its own, so that no
// verdict and no pipe request ever waits on the event log. Posting never blocks: a full queue
// drops the event and counts it, and the thread reports the count. Detection events pass the
// rate limit (SvcDetectionLimiter) before they are queued; decisions are never held back.
#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "svc_detection_limiter.h"

struct SvcEventRecord {
    DWORD m_id = 0;
    WORD m_type = EVENTLOG_INFORMATION_TYPE;
    std::vector<std::wstring> m_inserts;
};

// Writes one record; the event log unless a test gives its own.
using SvcEventWriter = void (*)(const SvcEventRecord& record, void* context);
// Milliseconds of a monotonic clock; GetTickCount64 unless a test gives its own.
using SvcEventClock = uint64_t (*)(void* context);

// Detection events a minute when the setting is missing or absurd, and the setting's bounds.
constexpr uint32_t SVC_DEFAULT_DETECTION_EVENTS_PER_MINUTE = 60;
constexpr uint32_t SVC_MAX_DETECTION_EVENTS_PER_MINUTE = 10000;
constexpr const wchar_t* SVC_PARAMETERS_KEY =
    L"SYSTEM\\CurrentControlSet\\Services\\QorOAScanner\\Parameters";
constexpr const wchar_t* SVC_DETECTION_EVENTS_VALUE = L"DetectionEventsPerMinute";

// The "DetectionEventsPerMinute" setting, a DWORD: the default when missing, of another type,
// 0 or above the maximum.
uint32_t SvcReadDetectionEventsPerMinute();

// The accessing process's insert when the filter library tells nothing about it.
constexpr const wchar_t* SVC_UNKNOWN_PROCESS = L"unknown";

struct SvcEventLoggerSettings {
    uint32_t detections_per_minute = SVC_DEFAULT_DETECTION_EVENTS_PER_MINUTE;
    size_t capacity = 256;
    SvcEventWriter writer = nullptr;
    SvcEventClock clock = nullptr;
    void* context = nullptr;
};

class SvcEventLogger {
public:
    SvcEventLogger() = default;
    ~SvcEventLogger();
    SvcEventLogger(const SvcEventLogger&) = delete;
    SvcEventLogger& operator=(const SvcEventLogger&) = delete;

    // Starts the logging thread; false when it could not be started (events are then dropped).
    bool Start(const SvcEventLoggerSettings& settings);
    // Writes what was queued before, then the count held back or lost, and ends the thread.
    // Posts after it are dropped until the next Start.
    void Stop();

    // A detection (SVC_EVENT_DETECTION or SVC_EVENT_DENIED_UNLISTED) of a file, the path as the
    // driver gave it. Null names give the insert "unknown". True when queued.
    bool PostDetection(DWORD event_id, const wchar_t* path, const wchar_t* threat_name,
                       int32_t verdict);
    // An administrator's decision; never held back by the rate limit. True when queued.
    bool PostDecision(DWORD event_id, std::vector<std::wstring> inserts);

    // Events dropped because the queue was full, memory ran out or the thread was not running.
    uint64_t LostCount() const;

private:
    bool Enqueue(SvcEventRecord&& record, std::unique_lock<std::mutex>& lock);
    void ThreadProc();
    void WriteOne(const SvcEventRecord& record);
    void WriteCount(DWORD event_id, uint64_t count);
    uint64_t Now();

    SvcEventLoggerSettings m_settings;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<SvcEventRecord> m_queue;
    SvcDetectionLimiter m_limiter{SVC_DEFAULT_DETECTION_EVENTS_PER_MINUTE};
    bool m_running = false;
    bool m_stopping = false;
    uint64_t m_lost = 0;
    uint64_t m_lost_reported = 0;
    std::thread m_thread;
};

// The service's one logger, which the run loop starts and stops.
SvcEventLogger& SvcServiceEventLogger();
