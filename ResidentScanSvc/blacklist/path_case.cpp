/*
 * Upper-cases paths and compares them without regard to case, through tables built once on first
 * use and only read afterwards. Wide text is looked up unit by unit; ANSI text goes either through
 * a byte table handed to the comparison or, in CompareAnsiPathsThroughWide, is widened first,
 * which also works where a character takes several bytes.
 */
#include "path_case.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr size_t kUnits = 0x10000;

// The upper-case table of every UTF-16 unit, and the upper-cased unit of every byte of the ANSI
// code page (of the ASCII bytes only when the code page spends several bytes on a character).
class CaseTables {
public:
    CaseTables() : m_units(kUnits) {
        // Each unit starts as its own upper case, so those FillAscii does not touch stay as they
        // are.
        for (size_t unit = 0; unit < kUnits; ++unit) m_units[unit] = static_cast<wchar_t>(unit);
        // Must run before the byte loop, which reads both the unit table and the m_single_byte
        // flag set here.
        FillUnits();
        for (unsigned byte = 0; byte < 256; ++byte)
            m_bytes.upper[byte] = m_units[byte < 0x80 ? byte : ByteToUnit(byte)];
        m_bytes.single_byte = m_single_byte;
    }

    // The cast keeps the index below kUnits where wchar_t is signed or wider than 16 bits.
    wchar_t Unit(wchar_t unit) const { return m_units[static_cast<uint16_t>(unit)]; }
    const AnsiCaseTable& Bytes() const { return m_bytes; }

    // The wide form of ANSI text, empty when the code page refuses it.
    std::wstring Widen(std::string_view text) const {
#ifdef _WIN32
        if (text.empty()) return std::wstring();
        const int length = static_cast<int>(text.size());
        // The first call only measures; the second fills the string, and its own result sets the
        // final length, zero if it failed.
        int size = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
        if (size <= 0) return std::wstring();
        std::wstring wide(static_cast<size_t>(size), L'\0');
        size = MultiByteToWideChar(CP_ACP, 0, text.data(), length, &wide[0], size);
        wide.resize(size > 0 ? static_cast<size_t>(size) : 0);
        return wide;
#else
        return std::wstring(text.begin(), text.end());
#endif
    }

private:
#ifdef _WIN32
    using UpcaseChar = WCHAR(WINAPI*)(WCHAR);

    void FillUnits() {
        // The file system's own table; ntdll exports it on every version of Windows and Wine.
        auto upcase = reinterpret_cast<UpcaseChar>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlUpcaseUnicodeChar")));
        // Without the export only a to z are folded, and other letters compare by exact unit.
        if (upcase) {
            for (size_t unit = 0; unit < kUnits; ++unit)
                m_units[unit] = static_cast<wchar_t>(upcase(static_cast<WCHAR>(unit)));
        } else {
            FillAscii();
        }
        CPINFO info;
        m_single_byte = GetCPInfo(CP_ACP, &info) && info.MaxCharSize == 1;
    }

    unsigned ByteToUnit(unsigned byte) const {
        // In a multi-byte code page a lone high byte may be half a character, so it is not
        // converted.
        if (!m_single_byte) return byte;
        const char narrow = static_cast<char>(byte);
        wchar_t wide = 0;
        return MultiByteToWideChar(CP_ACP, 0, &narrow, 1, &wide, 1) == 1 ? wide : byte;
    }
#else
    void FillUnits() {
        FillAscii();
        m_single_byte = true;
    }
    unsigned ByteToUnit(unsigned byte) const { return byte; }
#endif

    void FillAscii() {
        for (wchar_t unit = L'a'; unit <= L'z'; ++unit)
            m_units[unit] = static_cast<wchar_t>(unit - L'a' + L'A');
    }

    std::vector<wchar_t> m_units;
    AnsiCaseTable m_bytes = {};
    bool m_single_byte = true;
};

const CaseTables& Tables() {
    // The language runs this initialization once even when several threads arrive together, and
    // the tables are constant after it, so lookups need no lock.
    static const CaseTables tables;
    return tables;
}

// For units already known to differ; equal ones would give 1. Comparing as unsigned 16-bit values
// gives the same order whatever the sign of wchar_t.
int CompareUnits(wchar_t left, wchar_t right) {
    return static_cast<uint16_t>(left) < static_cast<uint16_t>(right) ? -1 : 1;
}

}  // namespace

wchar_t UpcasePathUnit(wchar_t unit) { return Tables().Unit(unit); }

std::wstring UpcasePath(std::wstring_view text) {
    const CaseTables& tables = Tables();
    std::wstring upper(text);
    for (wchar_t& unit : upper) unit = tables.Unit(unit);
    return upper;
}

const AnsiCaseTable& GetAnsiCaseTable() { return Tables().Bytes(); }

// Calls the overload that takes a table, which spares a caller with many comparisons the lookup of
// it each time.
int CompareAnsiPathsCaseBlind(std::string_view left, std::string_view right) {
    return CompareAnsiPathsCaseBlind(GetAnsiCaseTable(), left, right);
}

int CompareAnsiPathsThroughWide(std::string_view left, std::string_view right) {
    const CaseTables& tables = Tables();
    const std::wstring wide_left = tables.Widen(left);
    const std::wstring wide_right = tables.Widen(right);
    const size_t common = std::min(wide_left.size(), wide_right.size());
    for (size_t i = 0; i < common; ++i) {
        const wchar_t a = tables.Unit(wide_left[i]);
        const wchar_t b = tables.Unit(wide_right[i]);
        // The first difference after upper-casing decides, so "C:\a" and "c:\A" run through
        // without one.
        if (a != b) return CompareUnits(a, b);
    }
    // One text is the start of the other here, and the shorter sorts first: "C:\a" before "C:\AB".
    if (wide_left.size() == wide_right.size()) return 0;
    return wide_left.size() < wide_right.size() ? -1 : 1;
}
