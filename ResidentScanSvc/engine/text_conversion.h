#pragma once
// Conversions between the system's ANSI code page and wide text.
#include <memory>

// Null when text is null or cannot be converted.
std::unique_ptr<char[]> WideToAnsi(const wchar_t* text);
// Null when text is null or cannot be converted; composes characters where possible.
std::unique_ptr<wchar_t[]> AnsiToWide(const char* text);
