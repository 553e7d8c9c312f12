#pragma once
// Windows' case-blind rule for names: two names are one name when their UTF-16 units agree after
// the system's upper-case table, the table the file system uses and CompareStringOrdinal(...,
// TRUE) applies. No locale takes part, so a Turkish or any other user setting changes nothing.
//
// The native build (sanitizers, fuzzing) has no such table: it folds ASCII letters only.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// The unit's upper-case form by the system's table.
wchar_t UpcasePathUnit(wchar_t unit);

// The text with every unit upper-cased by UpcasePathUnit: a key under which every spelling of a
// wide name is found.
std::wstring UpcasePath(std::wstring_view text);

// The upper-cased unit of every byte of the ANSI code page, for the comparison's fast path.
struct AnsiCaseTable {
    wchar_t upper[256];
    // Every byte is one character; otherwise only the ASCII bytes are, and a byte outside ASCII
    // sends the comparison through the wide forms.
    bool single_byte;
};
const AnsiCaseTable& GetAnsiCaseTable();

// Orders narrow paths in the system's ANSI code page as their wide forms, upper-cased, compare
// unit by unit: negative, 0 (one name, whatever the case of its letters) or positive.
int CompareAnsiPathsCaseBlind(std::string_view left, std::string_view right);
// The same with the table given: inline, for the list's lookups, which compare a dozen times.
int CompareAnsiPathsCaseBlind(const AnsiCaseTable& table, std::string_view left,
                              std::string_view right);

// A map order by that rule; lookups by std::string_view copy nothing.
struct CaseBlindPathLess {
    using is_transparent = void;
    const AnsiCaseTable* m_table = &GetAnsiCaseTable();
    bool operator()(std::string_view left, std::string_view right) const {
        return CompareAnsiPathsCaseBlind(*m_table, left, right) < 0;
    }
};

// Through the wide forms: for code pages whose characters take several bytes.
int CompareAnsiPathsThroughWide(std::string_view left, std::string_view right);

inline int CompareAnsiPathsCaseBlind(const AnsiCaseTable& table, std::string_view left,
                                     std::string_view right) {
    const char* a = left.data();
    const char* b = right.data();
    const size_t common = left.size() < right.size() ? left.size() : right.size();
    // Paths share long beginnings: eight bytes at a time up to the first difference, or (for a
    // code page of several bytes a character) the first byte outside ASCII.
    const uint64_t high_bits = table.single_byte ? 0 : 0x8080808080808080ull;
    size_t i = 0;
    while (i < common) {
        if (i + 8 <= common) {
            uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            const uint64_t stop = (x ^ y) | (x & high_bits) | (y & high_bits);
            if (stop == 0) {
                i += 8;
                continue;
            }
            i += static_cast<size_t>(__builtin_ctzll(stop)) / 8;  // little-endian: first byte
        }
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (!table.single_byte && ((x | y) & 0x80) != 0)
            return CompareAnsiPathsThroughWide(left, right);
        if (x != y) {
            const wchar_t upper_x = table.upper[x];
            const wchar_t upper_y = table.upper[y];
            if (upper_x != upper_y)
                return static_cast<uint16_t>(upper_x) < static_cast<uint16_t>(upper_y) ? -1 : 1;
        }
        ++i;
    }
    if (left.size() == right.size()) return 0;
    return left.size() < right.size() ? -1 : 1;
}
