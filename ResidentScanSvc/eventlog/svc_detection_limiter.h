#pragma once
// Holds back detection events so that nobody can flood the event log: one path at most once a
// window, all paths together at most a set number a window, and the count held back is handed
// out once the window in which it was held back has ended. Times are milliseconds of any
// monotonic clock; the caller passes them in. Not thread-safe: the caller serialises.
#include <cstdint>
#include <string>
#include <unordered_map>

class SvcDetectionLimiter {
public:
    static constexpr uint64_t WINDOW_MS = 60000;

    explicit SvcDetectionLimiter(uint32_t per_window);

    // True when a detection event of path may be written at now; false counts it as held back.
    // The paths remembered are those admitted within the last window, so they are never more
    // than twice the limit.
    bool Admit(const std::wstring& path, uint64_t now);
    // The count held back in windows that have ended by now, taken; 0 when there is none.
    uint32_t TakeSuppressed(uint64_t now);
    // The count held back so far, also in the running window, taken (at a stop).
    uint32_t TakeAllSuppressed();
    // When TakeSuppressed can next give a count; UINT64_MAX when nothing is held back.
    uint64_t NextSummaryDue() const;

    size_t RememberedPaths() const { return m_last_admitted.size(); }

private:
    void RollIfEnded(uint64_t now);
    void ForgetPathsOlderThanWindow(uint64_t now);

    uint32_t m_per_window;
    bool m_window_open = false;
    uint64_t m_window_start = 0;
    uint32_t m_admitted = 0;
    uint32_t m_held_back = 0;
    uint32_t m_due = 0;
    std::unordered_map<std::wstring, uint64_t> m_last_admitted;
};
