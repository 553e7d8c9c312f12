/*
 * Converts text between UTF-16 and the system's ANSI code page, with a quick path for pure ASCII.
 * Both wide-to-ANSI functions go through ConvertToAnsi, which fills an AnsiText; they differ in
 * the flags they pass and in whether a substituted character counts as failure. IsExactAnsiPath
 * chains both directions and compares the bytes.
 */
#include "text_conversion.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace {

// The length of text when all of it is ASCII, else -1.
ptrdiff_t AsciiLength(const wchar_t* text) {
    ptrdiff_t length = 0;
    for (; text[length] != L'\0'; ++length) {
        if (text[length] >= 0x80) return -1;
    }
    return length;
}

bool ConvertToAnsi(const wchar_t* text, DWORD flags, BOOL* used_default, AnsiText* out) {
    out->Reset();
    if (!text) return false;
    // Every ANSI code page, UTF-8 included, keeps ASCII as it is: most paths need no call.
    const ptrdiff_t ascii_length = AsciiLength(text);
    if (ascii_length >= 0) {
        // One more than the length, for the terminator: a four-character text reserves 5 bytes,
        // and the loop copies indexes 0 to 4, the zero included.
        char* buffer = out->Reserve(static_cast<size_t>(ascii_length) + 1);
        if (!buffer) return false;
        for (ptrdiff_t i = 0; i <= ascii_length; ++i) buffer[i] = static_cast<char>(text[i]);
        return true;
    }
    // The length -1 makes the call count the terminator, so size can go to Reserve as it is.
    int size = WideCharToMultiByte(CP_ACP, flags, text, -1, nullptr, 0, nullptr, used_default);
    if (size <= 0) return false;
    char* buffer = out->Reserve(static_cast<size_t>(size));
    if (buffer &&
        WideCharToMultiByte(CP_ACP, flags, text, -1, buffer, size, nullptr, used_default) == size)
        return true;
    out->Reset();
    return false;
}

}  // namespace

const char* AnsiText::get() const {
    if (m_heap) return m_heap.get();
    return m_inline_used ? m_inline : nullptr;
}

char* AnsiText::Reserve(size_t size) {
    // Clearing first means a failed allocation leaves get() returning null instead of the previous
    // text.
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
    m_heap.reset();
}

bool WideToAnsi(const wchar_t* text, AnsiText* out) { return ConvertToAnsi(text, 0, nullptr, out); }

bool WideToAnsiExact(const wchar_t* text, AnsiText* out) {
    // UTF-8 holds every text and takes neither the flag nor the default-character cell.
    if (GetACP() == CP_UTF8) return ConvertToAnsi(text, WC_ERR_INVALID_CHARS, nullptr, out);
    BOOL used_default = FALSE;
    if (!ConvertToAnsi(text, WC_NO_BEST_FIT_CHARS, &used_default, out)) return false;
    // Conversion succeeds even when a character was replaced by the default one; only this flag
    // tells, and the result is then dropped.
    if (!used_default) return true;
    out->Reset();
    return false;
}

std::unique_ptr<wchar_t[]> AnsiToWide(const char* text) {
    if (!text) return nullptr;
    int size = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, nullptr, 0);
    if (size <= 0) return nullptr;
    std::unique_ptr<wchar_t[]> result(new (std::nothrow) wchar_t[size]);
    if (!result) return nullptr;
    if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, result.get(), size) != size)
        return nullptr;
    return result;
}

bool IsExactAnsiPath(const char* path) {
    if (!path || std::strpbrk(path, "?*<>\"")) return false;
    std::unique_ptr<wchar_t[]> wide = AnsiToWide(path);
    AnsiText back;
    // A failed AnsiToWide gives null, which WideToAnsiExact refuses, so strcmp runs only on a
    // converted text.
    return WideToAnsiExact(wide.get(), &back) && std::strcmp(back.get(), path) == 0;
}
