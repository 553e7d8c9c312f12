/*
 * Queues events posted by other threads and writes them from one worker thread, so that a poster
 * does not wait for the event log. Posts pass under m_lock through a limiter (detections and text
 * events) and then into a bounded queue; decisions skip the limiter. The worker empties the queue,
 * then writes summary entries for what was held back, lost or refused by the log. Start must come
 * before posting, since a logger that is not running refuses records.
 */
#include "svc_event_logger.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "svc_event_log.h"

namespace {

// The thread counts what the log refuses itself.
bool WriteToEventLog(const SvcEventRecord& record, void*) {
    return SvcWriteEventEntry(record.m_id, record.m_type, record.m_inserts.data(),
                              record.m_inserts.size());
}

uint64_t TickCount(void*) { return GetTickCount64(); }

std::wstring OrUnknown(const wchar_t* text) {
    return text != nullptr && *text != L'\0' ? std::wstring(text) : std::wstring(L"unknown");
}

// Bounds the sleep of the thread, so a clock of a test that jumps is noticed soon.
constexpr uint64_t MAX_SLEEP_MS = 1000;
// How often counts that the log refused are offered again while nothing else is written.
constexpr uint64_t REFUSED_RETRY_MS = 10000;

}  // namespace

uint32_t SvcReadDetectionEventsPerMinute(std::vector<SvcSettingRefusal>* refused) {
    return SvcReadDwordSetting(SVC_DETECTION_EVENTS_SETTING, refused).value;
}

SvcEventLogger::~SvcEventLogger() { Stop(); }

bool SvcEventLogger::Start(const SvcEventLoggerSettings& settings) {
    // Ends and joins an earlier worker first: assigning to a std::thread that is still joinable
    // would terminate the process.
    Stop();
    MutexLock lock(&m_lock);
    m_settings = settings;
    if (m_settings.writer == nullptr) m_settings.writer = &WriteToEventLog;
    if (m_settings.clock == nullptr) m_settings.clock = &TickCount;
    // With a capacity of 0, Enqueue would refuse every record.
    if (m_settings.capacity == 0) m_settings.capacity = 1;
    m_limiter = SvcDetectionLimiter(m_settings.detections_per_minute);
    m_text_limiter = SvcDetectionLimiter(m_settings.detections_per_minute);
    m_log_accepting = true;
    m_stopping = false;
    // Losses from before this start stay in LostCount() but get no summary entry: with 5 lost
    // earlier and 2 lost now, the entry says 2.
    m_lost_reported = m_lost;
    try {
        // The new thread first takes m_lock, which is held here, so it sees nothing until
        // m_running is set.
        m_thread = std::thread(&SvcEventLogger::ThreadProc, this);
    } catch (const std::exception&) {
        return false;
    }
    m_running = true;
    return true;
}

void SvcEventLogger::Stop() {
    {
        MutexLock lock(&m_lock);
        if (!m_running) return;
        m_running = false;
        m_stopping = true;
    }
    // Notifying and joining happen outside the lock, because the worker needs it to drain the
    // queue and finish. With m_running already false, Enqueue adds nothing more meanwhile.
    m_changed.notify_all();
    m_thread.join();
}

uint64_t SvcEventLogger::Now() { return m_settings.clock(m_settings.context); }

// The caller holds m_lock. When the queue is full the new record is dropped and counted, and the
// older ones stay.
bool SvcEventLogger::Enqueue(SvcEventRecord&& record) {
    if (!m_running || m_queue.size() >= m_settings.capacity) {
        ++m_lost;
        return false;
    }
    m_queue.push_back(std::move(record));
    return true;
}

bool SvcEventLogger::PostDetection(DWORD event_id, const wchar_t* path, const wchar_t* threat_name,
                                   int32_t verdict) {
    try {
        SvcEventRecord record;
        record.m_id = event_id;
        record.m_type = EVENTLOG_WARNING_TYPE;
        record.m_inserts = {path != nullptr ? std::wstring(path) : std::wstring(),
                            OrUnknown(threat_name), std::to_wstring(verdict), SVC_UNKNOWN_PROCESS};
        MutexLock lock(&m_lock);
        // Tested before Admit so that a stopped logger counts the event as lost, not as held back
        // by the limiter.
        if (!m_running) {
            ++m_lost;
            return false;
        }
        if (!m_limiter.Admit(record.m_inserts[0], Now())) return false;
        if (!Enqueue(std::move(record))) return false;
        // Releasing first spares the woken worker from blocking at once on a lock still held here.
        lock.Unlock();
        m_changed.notify_one();
        return true;
    } catch (const std::exception&) {
        MutexLock lock(&m_lock);
        ++m_lost;
        return false;
    }
}

bool SvcEventLogger::PostDecision(DWORD event_id, std::vector<std::wstring> inserts) {
    try {
        SvcEventRecord record;
        record.m_id = event_id;
        record.m_type = EVENTLOG_INFORMATION_TYPE;
        record.m_inserts = std::move(inserts);
        MutexLock lock(&m_lock);
        if (!Enqueue(std::move(record))) return false;
        lock.Unlock();
        m_changed.notify_one();
        return true;
    } catch (const std::exception&) {
        MutexLock lock(&m_lock);
        ++m_lost;
        return false;
    }
}

bool SvcEventLogger::PostTextEvent(const wchar_t* message, DWORD event_id) {
    // Read before anything else, since the allocations below may change the thread's last error.
    const DWORD last_error = GetLastError();
    try {
        const std::wstring key = message != nullptr ? message : L"";
        SvcEventRecord record;
        record.m_id = event_id;
        record.m_type = SvcEventTypeForId(event_id);
        record.m_inserts = {SvcFormatEventText(key.c_str(), last_error)};
        MutexLock lock(&m_lock);
        if (!m_running) return false;
        // The key is the message without its error code, so the same message with code 5 and then
        // 32 within one window is written once. A held-back or dropped event still returns true;
        // false means that the logger is not running.
        if (m_text_limiter.Admit(key, Now()) && Enqueue(std::move(record))) {
            lock.Unlock();
            m_changed.notify_one();
        }
        return true;
    } catch (const std::exception&) {
        MutexLock lock(&m_lock);
        ++m_lost;
        return m_running;
    }
}

uint64_t SvcEventLogger::LostCount() const {
    MutexLock lock(&m_lock);
    return m_lost;
}

bool SvcEventLogger::WriteOne(const SvcEventLoggerSettings& output, const SvcEventRecord& record) {
    try {
        return output.writer(record, output.context);
    } catch (const std::exception&) {
        // Memory ran out while the entry was written: it is lost, the thread goes on.
        return false;
    }
}

bool SvcEventLogger::WriteCount(const SvcEventLoggerSettings& output, DWORD event_id,
                                uint64_t count) {
    try {
        SvcEventRecord record;
        record.m_id = event_id;
        record.m_type = EVENTLOG_WARNING_TYPE;
        record.m_inserts = {std::to_wstring(count)};
        return WriteOne(output, record);
    } catch (const std::exception&) {
        return false;
    }
}

// Moves new counts into m_pending, adding to what the log refused earlier: with m_lost at 7 and 4
// already reported, 3 are added. When stopping, the limiters also give up the count of the window
// still running, as no later pass would fetch it.
bool SvcEventLogger::CollectCounts() {
    m_pending.suppressed_detections +=
        m_stopping ? m_limiter.TakeAllSuppressed() : m_limiter.TakeSuppressed(Now());
    m_pending.suppressed_text_events +=
        m_stopping ? m_text_limiter.TakeAllSuppressed() : m_text_limiter.TakeSuppressed(Now());
    m_pending.lost += m_lost - m_lost_reported;
    m_lost_reported = m_lost;
    m_pending.failed_writes += SvcTakeFailedEventWrites();
    return m_pending.suppressed_detections > 0 || m_pending.suppressed_text_events > 0 ||
           m_pending.lost > 0 || m_pending.failed_writes > 0;
}

void SvcEventLogger::WritePendingCounts(const SvcEventLoggerSettings& output) {
    const struct {
        DWORD id;
        uint64_t* count;
    } counts[] = {{SVC_EVENT_DETECTIONS_SUPPRESSED, &m_pending.suppressed_detections},
                  {SVC_EVENT_TEXT_EVENTS_SUPPRESSED, &m_pending.suppressed_text_events},
                  {SVC_EVENT_EVENTS_LOST, &m_pending.lost},
                  {SVC_EVENT_WRITES_FAILED, &m_pending.failed_writes}};
    for (const auto& count : counts) {
        const uint64_t value = *count.count;
        if (value == 0) continue;
        // The lock is open during the write, so value is a copy, and the count is reduced only
        // once its entry is written. At the first refusal the remaining counts wait as well.
        m_lock.Unlock();
        const bool written = WriteCount(output, count.id, value);
        m_lock.Lock();
        m_log_accepting = written;
        if (!written) {
            m_retry_counts_at = Now() + REFUSED_RETRY_MS;
            return;
        }
        // Only this thread changes the pending counts.
        *count.count -= value;
    }
}

void SvcEventLogger::ThreadProc() {
    MutexLock lock(&m_lock);
    // A private copy lets the writer and its context be used while the lock is released.
    const SvcEventLoggerSettings output = m_settings;
    for (;;) {
        // The queue is written first, also when stopping: it holds at most the capacity.
        while (!m_queue.empty()) {
            SvcEventRecord record = std::move(m_queue.front());
            m_queue.pop_front();
            // Posting threads can add records while this one is being written; the loop picks them
            // up before it turns to the counts.
            lock.Unlock();
            const bool written = WriteOne(output, record);
            lock.Lock();
            m_log_accepting = written;
            if (!written) ++m_pending.failed_writes;
        }
        // Counts the log refused wait for an entry it takes, or for their next try.
        if (CollectCounts() && (m_log_accepting || m_stopping || Now() >= m_retry_counts_at)) {
            WritePendingCounts(output);
            if (m_log_accepting) continue;
        }
        if (m_stopping) return;
        // Writing counts releases the lock, and a record posted then notified nobody who was
        // waiting; sleeping now would delay it.
        if (!m_queue.empty()) continue;
        const uint64_t due = std::min(m_limiter.NextSummaryDue(), m_text_limiter.NextSummaryDue());
        const uint64_t now = Now();
        // Sleeps until the next summary is due, within 1 to 1000 ms: due 5400 at 5000 gives 400,
        // and UINT64_MAX (nothing held back) is capped at 1000. The minimum of 1 keeps an overdue
        // summary from turning the loop into a spin.
        uint64_t sleep = due > now ? due - now : 0;
        if (sleep > MAX_SLEEP_MS) sleep = MAX_SLEEP_MS;
        m_lock.WaitFor(&m_changed, std::chrono::milliseconds(sleep == 0 ? 1 : sleep));
    }
}

SvcEventLogger& SvcServiceEventLogger() {
    // Created on the first call, which C++ makes thread-safe; its destructor calls Stop when the
    // process exits normally.
    static SvcEventLogger logger;
    return logger;
}
