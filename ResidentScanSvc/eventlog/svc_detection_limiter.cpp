/*
 * Decides whether an event for a path may be written now and counts the refused ones for a later
 * summary. Admit opens a window at the first event after the previous window closed. No timer runs
 * here: RollIfEnded closes an ended window when the next Admit or TakeSuppressed comes, moving its
 * held-back count into the due count.
 */
#include "svc_detection_limiter.h"

#include <limits>

SvcDetectionLimiter::SvcDetectionLimiter(uint32_t per_window) : m_per_window(per_window) {}

void SvcDetectionLimiter::RollIfEnded(uint64_t now) {
    if (!m_window_open || now - m_window_start < WINDOW_MS) return;
    m_due += m_held_back;
    m_held_back = 0;
    m_admitted = 0;
    m_window_open = false;
    ForgetPathsOlderThanWindow(now);
}

void SvcDetectionLimiter::ForgetPathsOlderThanWindow(uint64_t now) {
    for (auto it = m_last_admitted.begin(); it != m_last_admitted.end();) {
        // A path admitted at 50000 in a window opened at 0 outlives that window: only a roll at
        // 110000 or later drops it.
        it = now - it->second >= WINDOW_MS ? m_last_admitted.erase(it) : std::next(it);
    }
}

bool SvcDetectionLimiter::Admit(const std::wstring& path, uint64_t now) {
    RollIfEnded(now);
    if (!m_window_open) {
        m_window_open = true;
        m_window_start = now;
    }
    auto last = m_last_admitted.find(path);
    const bool path_quiet = last == m_last_admitted.end() || now - last->second >= WINDOW_MS;
    if (!path_quiet || m_admitted >= m_per_window) {
        ++m_held_back;
        return false;
    }
    // Inserted before counting, so that running out of memory holds the event back cleanly.
    m_last_admitted[path] = now;
    ++m_admitted;
    return true;
}

uint32_t SvcDetectionLimiter::TakeSuppressed(uint64_t now) {
    RollIfEnded(now);
    const uint32_t due = m_due;
    m_due = 0;
    return due;
}

uint32_t SvcDetectionLimiter::TakeAllSuppressed() {
    const uint32_t all = m_due + m_held_back;
    m_due = 0;
    m_held_back = 0;
    return all;
}

uint64_t SvcDetectionLimiter::NextSummaryDue() const {
    if (m_due > 0) return 0;
    if (m_held_back > 0) return m_window_start + WINDOW_MS;
    return std::numeric_limits<uint64_t>::max();
}
