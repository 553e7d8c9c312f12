#pragma once
// The verdict numbers the service answers the filter library with. Which of them deny access is
// the library's matter (2 and 10 do); the engine side and the filter side both speak them.
#include <cstdint>

// Infected but released for that very threat, an engine status the service does not know, or
// an access without a path.
constexpr int32_t VERDICT_ALLOW = 1;
// The file has, or has just been given, a blocked entry.
constexpr int32_t VERDICT_BLOCKED = 2;
// A completed scan found nothing (or, where an administrator chose availability, no scan could
// be made) and the file has no blocked entry.
constexpr int32_t VERDICT_CLEAN = 6;
// Infected but not recorded, or no scan could be made: denied without a blocked entry.
constexpr int32_t VERDICT_INFECTED = 10;
