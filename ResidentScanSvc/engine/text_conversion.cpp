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

std::unique_ptr<char[]> ConvertToAnsi(const wchar_t* text, DWORD flags, BOOL* used_default) {
    if (!text) return nullptr;
    // Every ANSI code page, UTF-8 included, keeps ASCII as it is: most paths need no call.
    const ptrdiff_t ascii_length = AsciiLength(text);
    if (ascii_length >= 0) {
        std::unique_ptr<char[]> result(new (std::nothrow) char[ascii_length + 1]);
        if (!result) return nullptr;
        for (ptrdiff_t i = 0; i <= ascii_length; ++i) result[i] = static_cast<char>(text[i]);
        return result;
    }
    int size = WideCharToMultiByte(CP_ACP, flags, text, -1, nullptr, 0, nullptr, used_default);
    if (size <= 0) return nullptr;
    std::unique_ptr<char[]> result(new (std::nothrow) char[size]);
    if (!result) return nullptr;
    if (WideCharToMultiByte(CP_ACP, flags, text, -1, result.get(), size, nullptr, used_default) !=
        size)
        return nullptr;
    return result;
}

}  // namespace

std::unique_ptr<char[]> WideToAnsi(const wchar_t* text) { return ConvertToAnsi(text, 0, nullptr); }

std::unique_ptr<char[]> WideToAnsiExact(const wchar_t* text) {
    // UTF-8 holds every text and takes neither the flag nor the default-character cell.
    if (GetACP() == CP_UTF8) return ConvertToAnsi(text, WC_ERR_INVALID_CHARS, nullptr);
    BOOL used_default = FALSE;
    std::unique_ptr<char[]> result = ConvertToAnsi(text, WC_NO_BEST_FIT_CHARS, &used_default);
    if (used_default) return nullptr;
    return result;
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
    std::unique_ptr<char[]> back = WideToAnsiExact(wide.get());
    return back && std::strcmp(back.get(), path) == 0;
}
