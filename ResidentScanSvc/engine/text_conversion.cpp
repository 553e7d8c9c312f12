#include "text_conversion.h"

#include <windows.h>

#include <new>

std::unique_ptr<char[]> WideToAnsi(const wchar_t* text) {
    if (!text) return nullptr;
    int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return nullptr;
    std::unique_ptr<char[]> result(new (std::nothrow) char[size]);
    if (!result) return nullptr;
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, result.get(), size, nullptr, nullptr) != size)
        return nullptr;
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
