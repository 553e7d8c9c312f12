// The exclusion rules: which values are taken, which refused and why, and which paths an
// excluded folder or extension covers. Built natively too; on Windows with Windows' own
// case-blind comparison.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "filter/scan_exclusions.h"

#if defined(_WIN32)
#include "host/svc_scan_settings.h"
#endif

namespace {

#if defined(_WIN32)
// Both branches give kSame the same function type, so the tests below build their ScanExclusions
// alike and only the comparison differs by platform.
const SameTextIgnoringCase kSame = &SvcSameTextIgnoringCase;
#else
// ASCII only: the native build checks the rules, Windows checks the comparison.
bool SameAscii(const wchar_t* a, const wchar_t* b, size_t length) {
    // Exactly length characters are read from each side and no terminator is looked for, so the
    // caller must know that both texts are that long. A length of 0 compares as equal.
    for (size_t i = 0; i < length; ++i) {
        // A lower-case letter is raised by 32, so 'b' (98) meets 'B' (66). Digits, dots and
        // backslashes compare as they are.
        wchar_t x = a[i] >= L'a' && a[i] <= L'z' ? a[i] - 32 : a[i];
        wchar_t y = b[i] >= L'a' && b[i] <= L'z' ? b[i] - 32 : b[i];
        if (x != y) return false;
    }
    return true;
}
const SameTextIgnoringCase kSame = &SameAscii;
#endif

bool Excludes(const ScanExclusions& exclusions, const std::wstring& path) {
    return exclusions.Excludes(path.c_str(), path.size());
}

// One rule set and one refusal list live through the whole table, so the order of the rows
// matters: the final checks expect the taken values in the order they were added.
TEST(ScanExclusions, BadValuesAreRefusedWithTheirReasonAndTheRestApply) {
    // The two long folders sit on either side of the limit: "C:\" is 3 characters, so kLongestPath
    // - 3 letters give a path of exactly kLongestPath, which is taken, and one letter more is "too
    // long".
    const struct {
        ExclusionKind kind;
        std::wstring value;
        const wchar_t* reason;  // null: taken
    } cases[] = {
        {EXCLUDED_FOLDER, L"C:\\build", nullptr},
        {EXCLUDED_FOLDER, L"D:\\src\\out\\", nullptr},
        {EXCLUDED_FOLDER, L"\\\\server\\share\\cache", nullptr},
        {EXCLUDED_FOLDER, L"build", L"not a full path"},
        {EXCLUDED_FOLDER, L"\\build", L"not a full path"},
        {EXCLUDED_FOLDER, L"C:build", L"not a full path"},
        {EXCLUDED_FOLDER, L"C:\\", L"a drive or share root"},
        {EXCLUDED_FOLDER, L"C:", L"not a full path"},
        {EXCLUDED_FOLDER, L"\\\\server\\share\\", L"a drive or share root"},
        {EXCLUDED_FOLDER, L"C:\\build\\*", L"wildcard"},
        {EXCLUDED_FOLDER, L"C:\\bui?d", L"wildcard"},
        {EXCLUDED_FOLDER, L"\\\\?\\C:\\build", L"wildcard"},
        {EXCLUDED_FOLDER, L"C:\\a\\..\\Windows", L"not a plain path"},
        {EXCLUDED_FOLDER, L"C:\\a\\.\\b", L"not a plain path"},
        {EXCLUDED_FOLDER, L"C:\\a\\\\b", L"not a plain path"},
        {EXCLUDED_FOLDER, L"C:\\a/b", L"not a plain path"},
        {EXCLUDED_FOLDER, L"C:\\a:stream", L"not a plain path"},
        {EXCLUDED_FOLDER, L"C:\\a. ", L"not a plain path"},
        {EXCLUDED_FOLDER, L"\\\\.\\C:\\a", L"not a plain path"},
        {EXCLUDED_FOLDER, L"C:\\" + std::wstring(ScanExclusions::kLongestPath - 3, L'a'), nullptr},
        {EXCLUDED_FOLDER, L"C:\\" + std::wstring(ScanExclusions::kLongestPath - 2, L'a'),
         L"too long"},
        {EXCLUDED_EXTENSION, L"obj", nullptr},
        {EXCLUDED_EXTENSION, L".PCH", nullptr},
        {EXCLUDED_EXTENSION, L"", L"empty"},
        {EXCLUDED_EXTENSION, L".", L"empty"},
        {EXCLUDED_EXTENSION, L"*.tmp", L"wildcard"},
        {EXCLUDED_EXTENSION, L"tar.gz", L"not an extension"},
        {EXCLUDED_EXTENSION, L"a\\b", L"not an extension"},
        {EXCLUDED_EXTENSION, L"tmp ", L"not an extension"},
        {EXCLUDED_EXTENSION, std::wstring(ScanExclusions::kLongestExtension + 1, L'x'),
         L"too long"},
        {EXCLUDED_PROGRAM, L"C:\\tools\\cl.exe", nullptr},
        {EXCLUDED_PROGRAM, L"cl.exe", L"not a full path"},
        {EXCLUDED_PROGRAM, L"C:\\tools\\*.exe", L"wildcard"},
    };
    ScanExclusions exclusions(kSame);
    std::vector<RefusedExclusion> refused;
    // Counts the rows refused so far. After the three taken folders at the top, "build" must bring
    // the list to 1.
    size_t expected_refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value.begin(), c.value.end()));
        EXPECT_EQ(c.reason == nullptr, exclusions.Add(c.kind, c.value, &refused));
        // The list is not looked at after a taken value, but a stray entry for it would still
        // show: the size would be one too high at the next refused row.
        if (c.reason == nullptr) continue;
        ++expected_refusals;
        // Fatal on purpose: with an empty list the calls to back() below would be undefined.
        ASSERT_EQ(expected_refusals, refused.size());
        EXPECT_EQ(c.kind, refused.back().kind);
        // The refusal carries the value as it was given, so "tmp " keeps its trailing space and
        // can be reported word for word.
        EXPECT_EQ(c.value, refused.back().value);
        // The reasons are compared as text; EXPECT_EQ on two pointers would compare addresses.
        EXPECT_STREQ(c.reason, refused.back().reason);
    }
    // A trailing backslash and a leading dot are dropped; every taken value applies.
    EXPECT_EQ(
        (std::vector<std::wstring>{L"C:\\build", L"D:\\src\\out", L"\\\\server\\share\\cache",
                                   L"C:\\" + std::wstring(ScanExclusions::kLongestPath - 3, L'a')}),
        exclusions.Folders());
    // Only the dot goes: ".PCH" is kept as "PCH", in the case it was given, since case is ignored
    // when matching and not when storing.
    EXPECT_EQ((std::vector<std::wstring>{L"obj", L"PCH"}), exclusions.Extensions());
    EXPECT_EQ((std::vector<std::wstring>{L"C:\\tools\\cl.exe"}), exclusions.Programs());
}

// Add's result for the repeated value is left unchecked here, so the test fixes the number of
// entries and not what a duplicate returns.
TEST(ScanExclusions, SpellingsOfOneValueAreOneEntry) {
    ScanExclusions exclusions(kSame);
    exclusions.Add(EXCLUDED_FOLDER, L"C:\\Build", nullptr);
    // Two differences at once: the trailing backslash is dropped first, and what is left equals
    // "C:\Build" but for case.
    exclusions.Add(EXCLUDED_FOLDER, L"c:\\BUILD\\", nullptr);
    exclusions.Add(EXCLUDED_EXTENSION, L"obj", nullptr);
    exclusions.Add(EXCLUDED_EXTENSION, L".OBJ", nullptr);
    EXPECT_EQ(1u, exclusions.Folders().size());
    EXPECT_EQ(1u, exclusions.Extensions().size());
}

TEST(ScanExclusions, FoldersCoverWholeComponentsAndExtensionsTheLastName) {
    ScanExclusions exclusions(kSame);
    // Fatal, because with a rule missing the rows that expect true would fail for the wrong
    // reason.
    ASSERT_TRUE(exclusions.Add(EXCLUDED_FOLDER, L"C:\\build", nullptr));
    ASSERT_TRUE(exclusions.Add(EXCLUDED_FOLDER, L"\\\\srv\\share\\cache", nullptr));
    ASSERT_TRUE(exclusions.Add(EXCLUDED_EXTENSION, L"obj", nullptr));
    // A folder rule needs a backslash right after its text: "C:\build2\a.exe" begins with
    // "C:\build" but goes on with '2', and "C:\build" itself has nothing below it. An extension is
    // what follows the last dot of the last name, so "main.obj.exe" counts as exe and the dot in
    // "C:\src.obj\main.exe" does not count at all.
    const struct {
        const wchar_t* path;
        bool excluded;
    } cases[] = {
        {L"C:\\build\\a.exe", true},
        {L"c:\\BUILD\\sub\\a.exe", true},
        {L"C:\\build2\\a.exe", false},
        {L"C:\\build.old\\a.exe", false},
        {L"C:\\buil\\a.exe", false},
        {L"D:\\build\\a.exe", false},
        {L"C:\\other\\build\\a.exe", false},
        {L"C:\\build", false},
        {L"\\\\srv\\share\\cache\\x.dll", true},
        {L"\\\\SRV\\Share\\Cache\\x.dll", true},
        {L"\\\\srv\\share\\cache2\\x.dll", false},
        {L"C:\\src\\main.obj", true},
        {L"C:\\src\\MAIN.OBJ", true},
        {L"C:\\src\\main.obj.exe", false},
        {L"C:\\src\\mainobj", false},
        {L"C:\\src.obj\\main.exe", false},
        {L"C:\\src\\.obj", true},
        // Names the rules cannot read plainly are scanned, whatever they seem to name.
        {L"C:\\build\\..\\Windows\\a.exe", false},
        {L"C:\\build\\.\\a.exe", false},
        {L"C:\\build/a.exe", false},
        {L"C:\\build\\a.exe:stream", false},
        {L"C:\\src\\main.exe:x.obj", false},
        {L"C:\\src\\main.obj.", false},
        {L"C:\\src\\main.obj ", false},
        {L"\\\\?\\C:\\build\\a.exe", false},
        {L"\\\\.\\C:\\build\\a.exe", false},
        {L"build\\a.exe", false},
        {L"C:\\build\\", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        std::wstring path = c.path;
        EXPECT_EQ(c.excluded, Excludes(exclusions, path)) << std::string(path.begin(), path.end());
    }
}

#if defined(_WIN32)
// Windows' ordinal rule folds letters beyond ASCII, and only by its table, not by a locale.
TEST(ScanExclusions, CaseIsFoldedAsWindowsFoldsNames) {
    ScanExclusions exclusions(kSame);
    // The rule mixes cases, and the path below flips each letter: U+00C4 against U+00E4, U+0414
    // against U+0434, U+0430 against U+0410. SameAscii would find all three pairs different.
    ASSERT_TRUE(exclusions.Add(EXCLUDED_FOLDER, L"C:\\\x00C4rger\\\x0414\x0430", nullptr));
    EXPECT_TRUE(Excludes(exclusions, L"c:\\\x00E4RGER\\\x0434\x0410\\a.exe"));
    // Folding covers case only: a plain A is another letter than U+00C4, so this folder is another
    // folder.
    EXPECT_FALSE(Excludes(exclusions, L"C:\\Arger\\\x0414\x0430\\a.exe"));
}
#endif

}  // namespace
