#include "text_conversion.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

// What a code page lets the conversions ask of it.
enum class CodePageKind {
    LEGACY,     // takes MB_PRECOMPOSED and WC_NO_BEST_FIT_CHARS, reports a default character
    COMPLETE,   // UTF-8 and GB18030: hold every text; take WC_ERR_INVALID_CHARS only
    FLAG_FREE,  // UTF-7, Symbol, ISO-2022, ISCII: refuse every flag and any default-char report
};

CodePageKind KindOf(UINT code_page) {
    switch (code_page) {
        case CP_UTF8:
        case 54936:
            return CodePageKind::COMPLETE;
        case CP_UTF7:
        case 42:
        case 50220:
        case 50221:
        case 50222:
        case 50225:
        case 50227:
        case 50229:
            return CodePageKind::FLAG_FREE;
        default:
            return code_page >= 57002 && code_page <= 57011 ? CodePageKind::FLAG_FREE
                                                            : CodePageKind::LEGACY;
    }
}

// The ANSI code page a test put in place of the system's; CP_ACP when none.
std::atomic<unsigned> g_ansi_code_page{CP_ACP};

UINT AnsiCodePage() {
    const unsigned replaced = g_ansi_code_page.load();
    return replaced == CP_ACP ? GetACP() : replaced;
}

// A code page asked for, resolved once per conversion.
struct CodePage {
    UINT number;
    // Every ANSI code page, UTF-8 included, keeps ASCII as it is; other code pages (UTF-7,
    // EBCDIC) may not.
    bool keeps_ascii;
};

CodePage Resolved(unsigned code_page) {
    const UINT ansi = AnsiCodePage();
    const UINT number = code_page == CP_ACP ? ansi : code_page;
    return {number, number == ansi || number == CP_UTF8};
}

// How a code page converts without best fit or default character, if it can tell at all.
struct ExactConversion {
    bool possible;
    UINT code_page;
    DWORD flags;
    bool reports_default;
};

ExactConversion ExactConversionFor(UINT code_page) {
    switch (KindOf(code_page)) {
        case CodePageKind::COMPLETE:
            // Holds every text; only a lone surrogate cannot be written.
            return {true, code_page, WC_ERR_INVALID_CHARS, false};
        case CodePageKind::FLAG_FREE:
            return {false, code_page, 0, false};
        case CodePageKind::LEGACY:
            break;
    }
    return {true, code_page, WC_NO_BEST_FIT_CHARS, true};
}

// The length of text when all of it is ASCII, else -1.
ptrdiff_t AsciiLength(const wchar_t* text) {
    ptrdiff_t length = 0;
    for (; text[length] != L'\0'; ++length) {
        if (text[length] >= 0x80) return -1;
    }
    return length;
}

enum class AsciiCopy { COPIED, NOT_ASCII, NO_MEMORY };

// Most paths are ASCII and fit the inline room: checked and copied in one pass.
AsciiCopy CopyAscii(const wchar_t* text, AnsiText* out) {
    char* buffer = out->Reserve(AnsiText::kInlineSize);
    for (size_t i = 0; i < AnsiText::kInlineSize; ++i) {
        const wchar_t unit = text[i];
        buffer[i] = static_cast<char>(unit);
        // One test for both ends of the copy: the terminator and a unit outside ASCII.
        if (static_cast<unsigned>(unit) - 1u >= 0x7Fu) {
            if (unit == L'\0') {
                out->SetLength(i);
                return AsciiCopy::COPIED;
            }
            out->Reset();
            return AsciiCopy::NOT_ASCII;
        }
    }
    // Longer than the inline room: measured, then copied to the heap.
    out->Reset();
    const ptrdiff_t length = AsciiLength(text);
    if (length < 0) return AsciiCopy::NOT_ASCII;
    buffer = out->Reserve(static_cast<size_t>(length) + 1);
    if (!buffer) return AsciiCopy::NO_MEMORY;
    for (ptrdiff_t i = 0; i <= length; ++i) buffer[i] = static_cast<char>(text[i]);
    out->SetLength(static_cast<size_t>(length));
    return AsciiCopy::COPIED;
}

bool ConvertToAnsi(const wchar_t* text, const CodePage& code_page, DWORD flags, BOOL* used_default,
                   AnsiText* out) {
    out->Reset();
    if (!text) return false;
    if (code_page.keeps_ascii) {
        const AsciiCopy copied = CopyAscii(text, out);
        if (copied != AsciiCopy::NOT_ASCII) return copied == AsciiCopy::COPIED;
    }
    int size =
        WideCharToMultiByte(code_page.number, flags, text, -1, nullptr, 0, nullptr, used_default);
    if (size <= 0) return false;
    char* buffer = out->Reserve(static_cast<size_t>(size));
    if (buffer && WideCharToMultiByte(code_page.number, flags, text, -1, buffer, size, nullptr,
                                      used_default) == size) {
        // No character but the terminator becomes a zero byte.
        out->SetLength(static_cast<size_t>(size) - 1);
        return true;
    }
    out->Reset();
    return false;
}

}  // namespace

const char* AnsiText::get() const {
    if (m_heap) return m_heap.get();
    return m_inline_used ? m_inline : nullptr;
}

char* AnsiText::Reserve(size_t size) {
    Reset();
    if (size <= kInlineSize) {
        m_inline_used = true;
        return m_inline;
    }
    m_heap.reset(new (std::nothrow) char[size]);
    return m_heap.get();
}

void AnsiText::Reset() {
    m_inline_used = false;
    m_length = 0;
    m_heap.reset();
}

bool WideToAnsi(const wchar_t* text, AnsiText* out, unsigned code_page) {
    return ConvertToAnsi(text, Resolved(code_page), 0, nullptr, out);
}

bool WideToAnsiExact(const wchar_t* text, AnsiText* out, unsigned code_page) {
    const CodePage resolved = Resolved(code_page);
    const ExactConversion exact = ExactConversionFor(resolved.number);
    out->Reset();
    if (!exact.possible) return false;
    BOOL used_default = FALSE;
    if (!ConvertToAnsi(text, resolved, exact.flags, exact.reports_default ? &used_default : nullptr,
                       out))
        return false;
    if (!used_default) return true;
    out->Reset();
    return false;
}

bool HoldsExactly(const wchar_t* text, unsigned code_page) {
    const ExactConversion exact = ExactConversionFor(Resolved(code_page).number);
    if (!text || !exact.possible) return false;
    BOOL used_default = FALSE;
    return WideCharToMultiByte(exact.code_page, exact.flags, text, -1, nullptr, 0, nullptr,
                               exact.reports_default ? &used_default : nullptr) > 0 &&
           !used_default;
}

std::unique_ptr<wchar_t[]> AnsiToWide(const char* text, unsigned code_page) {
    if (!text) return nullptr;
    const UINT resolved = Resolved(code_page).number;
    // The flag is refused (ERROR_INVALID_FLAGS) by every code page but the legacy ones.
    const DWORD flags = KindOf(resolved) == CodePageKind::LEGACY ? MB_PRECOMPOSED : 0;
    int size = MultiByteToWideChar(resolved, flags, text, -1, nullptr, 0);
    if (size <= 0) return nullptr;
    std::unique_ptr<wchar_t[]> result(new (std::nothrow) wchar_t[size]);
    if (!result) return nullptr;
    if (MultiByteToWideChar(resolved, flags, text, -1, result.get(), size) != size) return nullptr;
    return result;
}

bool IsExactAnsiPath(const char* path, unsigned code_page) {
    if (!path || std::strpbrk(path, "?*<>\"")) return false;
    std::unique_ptr<wchar_t[]> wide = AnsiToWide(path, code_page);
    AnsiText back;
    return WideToAnsiExact(wide.get(), &back, code_page) && std::strcmp(back.get(), path) == 0;
}

void SetAnsiCodePageForTesting(unsigned code_page) { g_ansi_code_page.store(code_page); }
