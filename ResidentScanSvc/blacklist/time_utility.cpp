/*
 * Reads the clock as a local std::tm and prints it into a fixed local buffer; the caller's string
 * is assigned only after the whole text is known to fit.
 */
#include "time_utility.h"

#include <cstdio>

namespace {

// The C runtime's re-entrant local time conversion; 0 on success.
int ToLocalTime(std::tm* local_time) {
#ifdef _WIN32
    __time64_t now = _time64(nullptr);
    return _localtime64_s(local_time, &now);
#else
    std::time_t now = std::time(nullptr);
    return localtime_r(&now, local_time) ? 0 : -1;
#endif
}

}  // namespace

int32_t TimeUtility::GetCurrentTimeStamp(std::string* out) {
    if (!out) return -1;
    std::tm local_time = {};
    if (ToLocalTime(&local_time) != 0) return -2;
    return FormatTimeStamp(local_time, out);
}

int32_t TimeUtility::FormatTimeStamp(const std::tm& local_time, std::string* out) {
    if (!out) return -1;
    // Room for 14 digits and the terminating null: tm_year 124, tm_mon 2, tm_mday 5 begin the text
    // as 20240305.
    char text[15] = {};
    int written =
        std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d", local_time.tm_year + 1900,
                      local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour,
                      local_time.tm_min, local_time.tm_sec);
    // snprintf returns the length the full text needs, so year 10000 gives 15 and is refused, not
    // cut short.
    if (written < 1 || written >= static_cast<int>(sizeof(text))) return -3;
    *out = text;
    return 0;
}
