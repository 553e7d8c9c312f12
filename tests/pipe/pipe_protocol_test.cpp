// Request parsing: the command code as a stream extraction reads it, and the argument split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipe/pipe_protocol.h"

namespace {

struct CodeCase {
    const char* text;
    int code;
};

TEST(ParseCommandCode, Table) {
    const CodeCase cases[] = {
        {"%@4", 4},
        {"%@7%@C:\\a.exe%@T", 7},
        {"%@ 7%@p%@t", 7},  // leading blank skipped
        {"%@\t\n7%@p", 7},  // any white space
        {"%@7a%@p%@t", 7},  // number ends at the letter
        {"%@+6%@p", 6},
        {"%@-2%@p", -2},  // read as a number, which no command has
        {"%@10", 10},
        {"%@x7", CMD_NONE},   // not a number
        {"%@%@p", CMD_NONE},  // empty code
        {"%@ ", CMD_NONE},
        {"%@99999999999", CMD_NONE},  // does not fit an int
        {"%@", CMD_NONE},             // shorter than 3
        {"7%@p", CMD_NONE},           // does not begin with the separator
        {"%7", CMD_NONE},
        {"", CMD_NONE},
        {"%@@%@", CMD_NONE},  // the code text is "@"
        {"%@0x4", 0},         // decimal only
        {"%@2147483647", 2147483647},
        {"%@-2147483648", -2147483647 - 1},
        {"%@2147483648", CMD_NONE},
        {"%@-2147483649", CMD_NONE},
        {"%@0000000000004", 4},  // leading zeros are not an overflow
        {"%@- 7", CMD_NONE},
        {"%@+", CMD_NONE},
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

namespace {

TEST(ParseListReply, Table) {
    struct Case {
        std::string text;
        bool ok;
        size_t count;
    };
    const Case cases[] = {
        {"%@NULL", true, 0},
        {"%@C:\\x.exe%@0%@T.A%@C:\\y.exe%@1%@T.B", true, 2},
        {"%@C:\\x.exe%@0%@", true, 1},  // empty threat name
        {"%@C:\\x.exe%@2%@T", false, 0},
        {"%@C:\\x.exe%@0", false, 0},
        {"C:\\x.exe%@0%@T", false, 0},
        {"%@1", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        std::vector<ListedFile> entries;
        EXPECT_EQ(ParseListReply(c.text, &entries), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(entries.size(), c.count) << c.text;
        }
    }
    std::vector<ListedFile> entries;
    ASSERT_TRUE(ParseListReply("%@C:\\x.exe%@0%@T.A%@C:\\y.exe%@1%@T.B", &entries));
    EXPECT_EQ(entries[1].path, "C:\\y.exe");
    EXPECT_TRUE(entries[1].released);
    EXPECT_FALSE(entries[0].released);
    EXPECT_EQ(entries[0].threat_name, "T.A");
}

}  // namespace
