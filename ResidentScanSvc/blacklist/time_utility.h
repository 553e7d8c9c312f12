#pragma once
// Detection time stamps of the black list: local time as 14 decimal digits, YYYYMMDDhhmmss.
// Windows-free; any number of threads may call at once.
#include <cstdint>
#include <ctime>
#include <string>

class TimeUtility {
public:
    TimeUtility() = default;
    virtual ~TimeUtility() = default;

    // 0: *out holds the stamp of the current local time; -1: out is null; -2: the clock could not
    // be read as local calendar time; -3: formatting failed. *out is unchanged on failure.
    int32_t GetCurrentTimeStamp(std::string* out);

    // The formatting step alone, for a given calendar time: 0, -1 (out null) or -3 (the text
    // does not fit 14 digits, e.g. a year above 9999). *out is unchanged on failure.
    static int32_t FormatTimeStamp(const std::tm& local_time, std::string* out);
};
