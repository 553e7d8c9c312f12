// The rate limit of detection events, against a clock the test moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventlog/svc_detection_limiter.h"

namespace {

constexpr uint64_t MINUTE = SvcDetectionLimiter::WINDOW_MS;

// One step: a detection of path at time t (ms) and whether it may be written; or, with an
// empty path, the summary count due at t.
struct Step {
    uint64_t t;
    const wchar_t* path;
    bool admitted;
    uint32_t summary;
};

struct LimitCase {
    const char* name;
    uint32_t per_minute;
    std::vector<Step> steps;
};

constexpr const wchar_t* SUMMARY = L"";

class DetectionLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(DetectionLimit, AdmitsAndSummarisesAsTheTableSays) {
    SvcDetectionLimiter limiter(GetParam().per_minute);
    size_t index = 0;
    for (const Step& step : GetParam().steps) {
        if (step.path == SUMMARY) {
            EXPECT_EQ(limiter.TakeSuppressed(step.t), step.summary) << "step " << index;
        } else {
            EXPECT_EQ(limiter.Admit(step.path, step.t), step.admitted) << "step " << index;
        }
        ++index;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetectionLimit,
    testing::Values(
        LimitCase{"OnePathOnceAMinute",
                  60,
                  {{0, L"C:\\a", true, 0},
                   {1, L"C:\\a", false, 0},
                   {MINUTE - 1, L"C:\\a", false, 0},
                   {MINUTE - 1, L"C:\\b", true, 0},
                   {MINUTE - 1, SUMMARY, false, 0},
                   // The window has ended: the two held back are due, then the path is free.
                   {MINUTE, SUMMARY, false, 2},
                   {MINUTE, SUMMARY, false, 0},
                   {MINUTE, L"C:\\a", true, 0},
                   // b was written within the minute before.
                   {MINUTE + 1, L"C:\\b", false, 0},
                   {2 * MINUTE - 1, L"C:\\b", true, 0}}},
        LimitCase{"ManyPathsUpToTheLimit",
                  3,
                  {{0, L"C:\\1", true, 0},
                   {10, L"C:\\2", true, 0},
                   {20, L"C:\\3", true, 0},
                   {30, L"C:\\4", false, 0},
                   {40, L"C:\\5", false, 0},
                   {MINUTE - 1, L"C:\\6", false, 0},
                   {MINUTE - 1, SUMMARY, false, 0},
                   // The next detection opens a new window; the summary of the old is due.
                   {MINUTE + 5, L"C:\\7", true, 0},
                   {MINUTE + 5, SUMMARY, false, 3},
                   {MINUTE + 6, L"C:\\8", true, 0},
                   {MINUTE + 7, L"C:\\9", true, 0},
                   {MINUTE + 8, L"C:\\10", false, 0},
                   {2 * MINUTE + 5, SUMMARY, false, 1}}},
        LimitCase{"NoSummaryWhenNothingWasHeldBack",
                  2,
                  {{0, L"C:\\a", true, 0},
                   {5, L"C:\\b", true, 0},
                   {MINUTE, SUMMARY, false, 0},
                   {10 * MINUTE, SUMMARY, false, 0}}},
        LimitCase{"WindowRollsOverAfterALongQuiet",
                  1,
                  {{0, L"C:\\a", true, 0},
                   {1, L"C:\\b", false, 0},
                   // Nobody asked for the summary in between: it is still due, once.
                   {5 * MINUTE, L"C:\\b", true, 0},
                   {5 * MINUTE, L"C:\\c", false, 0},
                   {5 * MINUTE, SUMMARY, false, 1},
                   {6 * MINUTE, SUMMARY, false, 1}}}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(DetectionLimit, AStopTakesWhatTheRunningWindowHeldBack) {
    SvcDetectionLimiter limiter(1);
    EXPECT_TRUE(limiter.Admit(L"C:\\a", 0));
    EXPECT_FALSE(limiter.Admit(L"C:\\b", 1));
    EXPECT_FALSE(limiter.Admit(L"C:\\a", 2));
    EXPECT_EQ(limiter.TakeSuppressed(3), 0u);
    EXPECT_EQ(limiter.NextSummaryDue(), MINUTE);
    EXPECT_EQ(limiter.TakeAllSuppressed(), 2u);
    EXPECT_EQ(limiter.TakeAllSuppressed(), 0u);
}

// Endless distinct paths, as an attacker can make them, never grow the memory past the limit's
// windows.
TEST(DetectionLimit, RemembersNoMorePathsThanTwoWindowsAdmit) {
    constexpr uint32_t LIMIT = 50;
    SvcDetectionLimiter limiter(LIMIT);
    for (uint64_t i = 0; i < 20000; ++i) {
        limiter.Admit(L"C:\\p" + std::to_wstring(i), i * 37);
        ASSERT_LE(limiter.RememberedPaths(), 2 * LIMIT) << i;
    }
}

}  // namespace
