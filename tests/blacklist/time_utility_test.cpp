/*
 * Checks that calendar times become 14-digit stamps from year to second, that a null output or a
 * text too long is refused with its own code, and that the clock's stamp falls between two taken
 * around it.
 */
#include "blacklist/time_utility.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// std::tm counts years from 1900 and months from 0, so November 2009 is stored as 109 and 10.
std::tm CalendarTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm time = {};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

std::string StampOfNow() {
    std::time_t now = std::time(nullptr);
    std::string stamp;
    TimeUtility::FormatTimeStamp(*std::localtime(&now), &stamp);
    return stamp;
}

}  // namespace

TEST(TimeUtilityTest, FormatsEveryFieldZeroPadded) {
    // Year 999 is stored as -901 yet must print as 0999; second 60 is the leap second std::tm
    // allows.
    struct Case {
        std::tm time;
        const char* stamp;
    } cases[] = {
        {CalendarTime(2009, 11, 5, 14, 30, 7), "20091105143007"},
        {CalendarTime(2010, 1, 1, 0, 0, 1), "20100101000001"},
        {CalendarTime(999, 12, 31, 23, 59, 60), "09991231235960"},
    };
    for (const Case& c : cases) {
        std::string stamp;
        EXPECT_EQ(TimeUtility::FormatTimeStamp(c.time, &stamp), 0);
        EXPECT_EQ(stamp, c.stamp);
    }
}

TEST(TimeUtilityTest, TextThatDoesNotFitFailsAndLeavesOutputUnchanged) {
    std::string stamp = "before";
    // A five-digit year makes 15 characters, one more than a stamp holds.
    EXPECT_EQ(TimeUtility::FormatTimeStamp(CalendarTime(10000, 1, 1, 0, 0, 0), &stamp), -3);
    EXPECT_EQ(stamp, "before");
}

TEST(TimeUtilityTest, NullOutputIsRefused) {
    TimeUtility clock;
    EXPECT_EQ(clock.GetCurrentTimeStamp(nullptr), -1);
    EXPECT_EQ(TimeUtility::FormatTimeStamp(CalendarTime(2009, 1, 1, 0, 0, 0), nullptr), -1);
}

TEST(TimeUtilityTest, CurrentStampIsTheLocalTimeNow) {
    std::string before = StampOfNow();
    std::string stamp;
    TimeUtility clock;
    ASSERT_EQ(clock.GetCurrentTimeStamp(&stamp), 0);
    std::string after = StampOfNow();

    ASSERT_EQ(stamp.size(), 14u);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
    // With equal widths, text order is time order, so a second passing between the calls does no
    // harm.
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}
