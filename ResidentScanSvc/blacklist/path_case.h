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
#include <type_traits>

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

// The target's own word: a 64-bit word costs a 32-bit target two of everything.
using PathWord = std::conditional_t<sizeof(void*) == 8, uint64_t, uint32_t>;

// The index of the first byte in memory (little-endian: the lowest) with a bit set in word.
inline size_t FirstMarkedByte(uint64_t word) {
    return static_cast<size_t>(__builtin_ctzll(word)) / 8;
}
inline size_t FirstMarkedByte(uint32_t word) {
    return static_cast<size_t>(__builtin_ctz(word)) / 8;
}

inline int CompareAnsiPathsCaseBlind(const AnsiCaseTable& table, std::string_view left,
                                     std::string_view right) {
    const char* a = left.data();
    const char* b = right.data();
    const size_t common = left.size() < right.size() ? left.size() : right.size();
    // Paths share long beginnings: a word at a time up to the first difference, or (for a code
    // page of several bytes a character) the first byte outside ASCII.
    const PathWord high_bits = table.single_byte ? 0 : static_cast<PathWord>(0x8080808080808080ull);
    size_t i = 0;
    while (i < common) {
        if (i + sizeof(PathWord) <= common) {
            PathWord x, y;
            std::memcpy(&x, a + i, sizeof x);
            std::memcpy(&y, b + i, sizeof y);
            const PathWord stop = (x ^ y) | (x & high_bits) | (y & high_bits);
            if (stop == 0) {
                i += sizeof(PathWord);
                continue;
            }
            i += FirstMarkedByte(stop);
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
