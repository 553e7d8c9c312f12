#pragma once
// The delays between the attempts of a retry that must neither hammer a failing resource nor
// give up on it: the first delay, doubled after each failed attempt up to the longest.
#include <windows.h>

#include <algorithm>

class RetryBackoff {
public:
    RetryBackoff(DWORD first_ms, DWORD longest_ms)
        : m_first_ms(first_ms), m_longest_ms(longest_ms), m_delay_ms(first_ms) {}

    // The wait before the next attempt.
    DWORD DelayMs() const { return m_delay_ms; }
    // After a failed attempt.
    void Lengthen() { m_delay_ms = std::min(m_delay_ms * 2, m_longest_ms); }
    // After an attempt that worked: the next run of failures starts from the first delay.
    void Reset() { m_delay_ms = m_first_ms; }

private:
    DWORD m_first_ms;
    DWORD m_longest_ms;
    DWORD m_delay_ms;
};
