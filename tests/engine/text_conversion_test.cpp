// The conversions on a given code page: the legacy 1252 and UTF-8, which a system may use as its
// ANSI code page, and UTF-7, which refuses every flag as Windows' UTF-8 does.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/text_conversion.h"

namespace {

struct CodePageCase {
    const char* name;
    unsigned code_page;
    const char* ansi;
    const wchar_t* wide;
    bool exact;  // whether the code page can say that it holds the text exactly
};

const CodePageCase kCases[] = {
    {"1252, ASCII", 1252, "C:\\dir\\a.exe", L"C:\\dir\\a.exe", true},
    {"1252, e acute", 1252, "C:\\caf\xE9.exe", L"C:\\caf\u00E9.exe", true},
    {"UTF-8, ASCII", CP_UTF8, "C:\\dir\\a.exe", L"C:\\dir\\a.exe", true},
    {"UTF-8, e acute", CP_UTF8, "C:\\caf\xC3\xA9.exe", L"C:\\caf\u00E9.exe", true},
    {"UTF-8, CJK", CP_UTF8, "C:\\\xE4\xB8\x80.exe", L"C:\\\u4E00.exe", true},
    {"UTF-7, e acute", CP_UTF7, "caf+AOk-.exe", L"caf\u00E9.exe", false},
};

TEST(TextConversionCodePage, ConvertsBothWaysOnTheGivenCodePage) {
    for (const CodePageCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<wchar_t[]> wide = AnsiToWide(c.ansi, c.code_page);
        ASSERT_NE(wide, nullptr) << GetLastError();
        EXPECT_STREQ(wide.get(), c.wide);

        AnsiText plain;
        ASSERT_TRUE(WideToAnsi(c.wide, &plain, c.code_page));
        EXPECT_STREQ(plain.get(), c.ansi);
        EXPECT_EQ(plain.Length(), std::strlen(c.ansi));

        AnsiText exact;
        EXPECT_EQ(WideToAnsiExact(c.wide, &exact, c.code_page), c.exact);
        EXPECT_STREQ(exact.get(), c.exact ? c.ansi : nullptr);
        EXPECT_EQ(exact.Length(), c.exact ? std::strlen(c.ansi) : 0u);
        EXPECT_EQ(IsExactAnsiPath(c.ansi, c.code_page), c.exact);
    }
}

// The list is asked with the recorded length: it must be the text's, held inline or not.
TEST(TextConversionCodePage, LengthIsTheTextsOwn) {
    const std::wstring tail(300, L'a');
    const struct {
        const char* name;
        std::wstring wide;
    } cases[] = {{"short ASCII", L"C:\\a.exe"},
                 {"long ASCII", L"C:\\" + tail},
                 {"short, e acute", L"C:\\caf\u00E9.exe"},
                 {"long, e acute", L"C:\\caf\u00E9" + tail}};
    for (unsigned code_page : {1252u, static_cast<unsigned>(CP_UTF8)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(code_page));
            AnsiText exact;
            ASSERT_TRUE(WideToAnsiExact(c.wide.c_str(), &exact, code_page));
            EXPECT_EQ(exact.Length(), std::strlen(exact.get()));
        }
    }
}

// On a legacy code page a character it lacks becomes "?" or a look-alike: never exact, never a
// path. On UTF-8 only a lone surrogate cannot be written.
TEST(TextConversionCodePage, ExactRefusesWhatTheCodePageCannotHold) {
    const struct {
        const char* name;
        unsigned code_page;
        const wchar_t* wide;
    } cases[] = {
        {"1252, CJK", 1252, L"C:\\\u4E00.exe"},
        {"1252, full-width backslash", 1252, L"C:\\dir\uFF3Ca.exe"},
        {"UTF-8, lone surrogate", CP_UTF8, L"C:\\\xD800.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnsiText exact;
        EXPECT_FALSE(WideToAnsiExact(c.wide, &exact, c.code_page));
        EXPECT_EQ(exact.get(), nullptr);
    }
    EXPECT_FALSE(IsExactAnsiPath("C:\\dir\\*.exe", CP_UTF8));
}

}  // namespace
