// The list's rule for names against Windows' own: CompareStringOrdinal ignoring case, which the
// file system's names follow.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "blacklist/path_case.h"

namespace {

std::wstring Widen(const std::string& text) {
    int size =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    return wide;
}

int Sign(int value) { return (value > 0) - (value < 0); }

int OrdinalSign(const std::string& left, const std::string& right) {
    const std::wstring a = Widen(left);
    const std::wstring b = Widen(right);
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) -
           CSTR_EQUAL;
}

// Every pair of characters of the code page, alone and inside a path: equal exactly when Windows
// calls them equal, and ordered as Windows orders them.
TEST(PathCaseTest, AgreesWithTheOrdinalCaseBlindCompareOnEveryPairOfCharacters) {
    int disagreements = 0;
    for (int a = 1; a < 256 && disagreements < 10; ++a) {
        for (int b = 1; b < 256; ++b) {
            const std::string left = "C:\\x" + std::string(1, static_cast<char>(a)) + ".exe";
            const std::string right = "c:\\X" + std::string(1, static_cast<char>(b)) + ".EXE";
            const int expected = OrdinalSign(left, right);
            if (Sign(CompareAnsiPathsCaseBlind(left, right)) != expected) {
                ADD_FAILURE() << "bytes " << a << " and " << b << ": Windows says " << expected;
                ++disagreements;
            }
        }
    }
}

TEST(PathCaseTest, LengthAndPrefixesOrderAsWideText) {
    const struct {
        const char* left;
        const char* right;
    } cases[] = {
        {"", ""},
        {"", "a"},
        {"C:\\dir", "c:\\DIR\\file"},
        {"C:\\Users\\Public\\Documents\\file_00001.exe",
         "C:\\USERS\\PUBLIC\\DOCUMENTS\\FILE_00002.EXE"},
        {"C:\\a_b", "C:\\A-B"},
        {"C:\\a_b", "C:\\AZ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sign(CompareAnsiPathsCaseBlind(c.left, c.right)), OrdinalSign(c.left, c.right))
            << c.left << " / " << c.right;
        EXPECT_EQ(Sign(CompareAnsiPathsCaseBlind(c.right, c.left)), OrdinalSign(c.right, c.left))
            << c.right << " / " << c.left;
    }
}

// The table is the system's, not a locale's: the letters of other scripts fold too, and the
// Turkish dotless and dotted i stay apart from I and i.
TEST(PathCaseTest, WideNamesFoldByTheSystemTable) {
    EXPECT_EQ(UpcasePath(L"c:\\\u00e9t\u00e9\\\u03c3\u0444"), L"C:\\\u00c9T\u00c9\\\u03a3\u0424");
    EXPECT_NE(UpcasePath(L"\u0131"), UpcasePath(L"i"));
    EXPECT_NE(UpcasePath(L"\u0130"), UpcasePath(L"I"));
    for (wchar_t unit : {L'a', L'\u00e9', L'\u03c3', L'\u0131', L'\u00df', L'\u00ff'}) {
        const wchar_t lower[] = {unit, 0};
        const wchar_t upper[] = {UpcasePathUnit(unit), 0};
        EXPECT_EQ(CompareStringOrdinal(lower, 1, upper, 1, TRUE), CSTR_EQUAL) << int(unit);
    }
}

}  // namespace
