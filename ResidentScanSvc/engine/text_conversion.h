#pragma once
// Conversions between the system's ANSI code page and wide text.
#include <memory>

// Null when text is null or cannot be converted.
std::unique_ptr<char[]> WideToAnsi(const wchar_t* text);
// As WideToAnsi, but also null when the code page cannot hold the text exactly: no best-fit
// look-alike ("\uFF3C" for "\\") and no default character ("?") is ever put in its place.
std::unique_ptr<char[]> WideToAnsiExact(const wchar_t* text);
// Null when text is null or cannot be converted; composes characters where possible.
std::unique_ptr<wchar_t[]> AnsiToWide(const char* text);
// True when an ANSI path names one file exactly: it converts back and forth unchanged and holds
// no character that file searches take as a wildcard.
bool IsExactAnsiPath(const char* path);
