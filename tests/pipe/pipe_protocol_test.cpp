// Request parsing: the command code as a stream extraction reads it, and the argument split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipe_protocol.h"

namespace {

struct CodeCase {
    const char* text;
    int code;
};

TEST(ParseCommandCode, Table) {
    const CodeCase cases[] = {
        {"%@4", 4},          {"%@7%@C:\\a.exe%@T", 7},
        {"%@ 7%@p%@t", 7},                                 // leading blank skipped
        {"%@\t\n7%@p", 7},                                 // any white space
        {"%@7a%@p%@t", 7},                                 // number ends at the letter
        {"%@+6%@p", 6},      {"%@-2%@p", -2},              // read as a number, which no command has
        {"%@10", 10},        {"%@x7", CMD_NONE},           // not a number
        {"%@%@p", CMD_NONE},                               // empty code
        {"%@ ", CMD_NONE},   {"%@99999999999", CMD_NONE},  // does not fit an int
        {"%@", CMD_NONE},                                  // shorter than 3
        {"7%@p", CMD_NONE},                                // does not begin with the separator
        {"%7", CMD_NONE},    {"", CMD_NONE},
        {"%@@%@", CMD_NONE},  // the code text is "@"
        {"%@0x4", 0},         // decimal only
    };
    for (const CodeCase& c : cases) EXPECT_EQ(ParseCommandCode(c.text), c.code) << c.text;
    EXPECT_EQ(ParseCommandCode(nullptr), CMD_NONE);
}

TEST(ParseCommandCode, TextEndsAtFirstZeroByte) {
    const char text[] =
        "%@\0"
        "4";
    EXPECT_EQ(ParseCommandCode(text), CMD_NONE);
    const char zero_only[] = "";
    EXPECT_EQ(ParseCommandCode(zero_only), CMD_NONE);
}

struct SplitCase {
    const char* text;
    size_t max_count;
    std::vector<std::string> arguments;
};

TEST(SplitRequestArguments, Table) {
    const size_t all = 100;
    const SplitCase cases[] = {
        {"%@4", all, {}},
        {"%@2%@", all, {""}},
        {"%@2%@a", all, {"a"}},
        {"%@2%@a%@b%@", all, {"a", "b", ""}},
        {"%@2%@%@b", all, {"", "b"}},
        {"%@7%@p%@t%@extra", 2, {"p", "t"}},
        {"%@6%@p%@ignored", 1, {"p"}},
        {"%@2%@a%b@c", all, {"a%b@c"}},  // only the pair "%@" separates
        {"%@%@a", all, {"a"}},           // separator right after "%@" counts from position 2
        {"%@2%@a%@%@%@", all, {"a", "", "", ""}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(SplitRequestArguments(c.text, c.max_count), c.arguments) << c.text;
    }
}

TEST(SplitRequestArguments, ArgumentsEndAtFirstZeroByte) {
    const char text[] = "%@2%@a\0%@b";
    EXPECT_EQ(SplitRequestArguments(text, 10), std::vector<std::string>{"a"});
}

TEST(Replies, QueryReplyCarriesTheThreatName) {
    EXPECT_EQ(MakeQueryReply("EICAR-Test"), "%@0%@EICAR-Test");
    EXPECT_EQ(MakeQueryReply(""), "%@0%@");
}

}  // namespace
