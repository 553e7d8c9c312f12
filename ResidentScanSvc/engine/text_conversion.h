#pragma once
// Conversions between the system's ANSI code page and wide text.
#include <cstddef>
#include <memory>

// Text in the ANSI code page. Held inline up to a usual path's length: a verdict converts its
// path without touching the heap, whose lock a busy thread (a list request checking its files)
// may hold while it is preempted.
class AnsiText {
public:
    AnsiText() = default;
    AnsiText(const AnsiText&) = delete;
    AnsiText& operator=(const AnsiText&) = delete;

    // Null until a conversion succeeded.
    const char* get() const;
    // Room for `size` bytes, terminator included, which get() then gives; null when out of
    // memory.
    char* Reserve(size_t size);
    void Reset();

private:
    static constexpr size_t kInlineSize = 272;
    char m_inline[kInlineSize];
    bool m_inline_used = false;
    std::unique_ptr<char[]> m_heap;
};

// False when text is null or cannot be converted; *out then holds nothing.
bool WideToAnsi(const wchar_t* text, AnsiText* out);
// As WideToAnsi, but also false when the code page cannot hold the text exactly: no best-fit
// look-alike ("\uFF3C" for "\\") and no default character ("?") is ever put in its place.
bool WideToAnsiExact(const wchar_t* text, AnsiText* out);
// Null when text is null or cannot be converted; composes characters where possible.
std::unique_ptr<wchar_t[]> AnsiToWide(const char* text);
// True when an ANSI path names one file exactly: it converts back and forth unchanged and holds
// no character that file searches take as a wildcard.
bool IsExactAnsiPath(const char* path);
