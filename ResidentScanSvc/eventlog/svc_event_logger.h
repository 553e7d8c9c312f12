#pragma once
// The service's logging thread: detections, one-text messages and administrators' decisions are
// queued by the threads that make them and written to the event log by one thread of its own, so
// that no verdict and no pipe request ever waits on the event log. Posting never blocks: a full
// queue drops the event and counts it, and the thread reports the count. Detections and messages
// pass a rate limit (SvcDetectionLimiter, one each) before they are queued; decisions are
// never held back. Entries the event log refuses (a full log) are counted, with the refusals of
// SvcReportEvent, and the count is written once the log takes an entry again.
#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/annotated_locks.h"
#include "svc_detection_limiter.h"
#include "settings/svc_setting_reader.h"

struct SvcEventRecord {
    DWORD m_id = 0;
    WORD m_type = EVENTLOG_INFORMATION_TYPE;
    std::vector<std::wstring> m_inserts;
};

// Writes one record; the event log unless a test gives its own. False when it was not written.
using SvcEventWriter = bool (*)(const SvcEventRecord& record, void* context);
// Milliseconds of a monotonic clock; GetTickCount64 unless a test gives its own.
using SvcEventClock = uint64_t (*)(void* context);

// Detection events a minute when the setting is missing or absurd, and the setting's bounds.
constexpr uint32_t SVC_DEFAULT_DETECTION_EVENTS_PER_MINUTE =
    SVC_DETECTION_EVENTS_SETTING.default_value;
constexpr uint32_t SVC_MAX_DETECTION_EVENTS_PER_MINUTE = SVC_DETECTION_EVENTS_SETTING.maximum;
constexpr const wchar_t* SVC_DETECTION_EVENTS_VALUE = SVC_DETECTION_EVENTS_SETTING.name;

// The "DetectionEventsPerMinute" setting, a DWORD, by policy or local: the default when missing,
// of another type, 0 or above the maximum (refused, appended to refused when not null).
uint32_t SvcReadDetectionEventsPerMinute(std::vector<SvcSettingRefusal>* refused = nullptr);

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
    bool Start(const SvcEventLoggerSettings& settings) EXCLUDES(m_lock);
    // Writes what was queued before, then the count held back or lost, and ends the thread.
    // Posts after it are dropped until the next Start.
    void Stop() EXCLUDES(m_lock);

    // A detection (SVC_EVENT_DETECTION or SVC_EVENT_DENIED_UNLISTED) of a file, the path as the
    // driver gave it. Null names give the insert "unknown". True when queued.
    bool PostDetection(DWORD event_id, const wchar_t* path, const wchar_t* threat_name,
                       int32_t verdict) EXCLUDES(m_lock);
    // An administrator's decision; never held back by the rate limit. True when queued.
    bool PostDecision(DWORD event_id, std::vector<std::wstring> inserts) EXCLUDES(m_lock);
    // A one-text message, written as SvcReportEvent writes it with the poster's last error, of
    // a thread that must not wait on the event log (a scanner thread: engine faults, slots made
    // anew) or cannot write it (one still impersonating a client). The same text at most once a
    // minute, all together at most the detection limit a minute; the count held back is written
    // as for detections. True when taken (queued, held back or counted as lost); false when the
    // thread is not running, and the caller writes it itself.
    bool PostTextEvent(const wchar_t* message, DWORD event_id) EXCLUDES(m_lock);

    // Events dropped because the queue was full, memory ran out or the thread was not running.
    uint64_t LostCount() const EXCLUDES(m_lock);

private:
    // Queues the record; false, counted as lost, when the queue is full or the thread is not
    // running. The caller wakes the thread once it has left the lock.
    bool Enqueue(SvcEventRecord&& record) REQUIRES(m_lock);
    void ThreadProc() EXCLUDES(m_lock);
    // With the writer the thread took at its start: Start changes m_settings only while no
    // thread runs, and the thread writes outside the lock.
    static bool WriteOne(const SvcEventLoggerSettings& output, const SvcEventRecord& record);
    static bool WriteCount(const SvcEventLoggerSettings& output, DWORD event_id, uint64_t count);
    // Takes the counts due now into m_pending; false when there is none to write.
    bool CollectCounts() REQUIRES(m_lock);
    // Writes the pending counts while the log takes them, leaving the lock for each write; what
    // it refuses stays pending until the log has taken another entry.
    void WritePendingCounts(const SvcEventLoggerSettings& output) REQUIRES(m_lock);
    uint64_t Now() REQUIRES(m_lock);

    // Counts waiting to be written, in this order.
    struct PendingCounts {
        uint64_t suppressed_detections = 0;
        uint64_t suppressed_text_events = 0;
        uint64_t lost = 0;
        uint64_t failed_writes = 0;
    };

    // The innermost lock of the service: nothing else is taken while it is held.
    mutable Mutex m_lock;
    SvcEventLoggerSettings m_settings GUARDED_BY(m_lock);
    std::condition_variable m_changed;
    std::deque<SvcEventRecord> m_queue GUARDED_BY(m_lock);
    SvcDetectionLimiter m_limiter GUARDED_BY(m_lock){SVC_DEFAULT_DETECTION_EVENTS_PER_MINUTE};
    SvcDetectionLimiter m_text_limiter GUARDED_BY(m_lock){SVC_DEFAULT_DETECTION_EVENTS_PER_MINUTE};
    PendingCounts m_pending GUARDED_BY(m_lock);
    // False from a refused entry until the log takes one again.
    bool m_log_accepting GUARDED_BY(m_lock) = true;
    uint64_t m_retry_counts_at GUARDED_BY(m_lock) = 0;
    bool m_running GUARDED_BY(m_lock) = false;
    bool m_stopping GUARDED_BY(m_lock) = false;
    uint64_t m_lost GUARDED_BY(m_lock) = 0;
    uint64_t m_lost_reported GUARDED_BY(m_lock) = 0;
    // Made by Start and joined by Stop, which one thread calls in turn.
    std::thread m_thread;
};

// The service's one logger, which the run loop starts and stops.
SvcEventLogger& SvcServiceEventLogger();
