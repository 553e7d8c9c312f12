#pragma once
// Conversions between the system's ANSI code page and wide text. Each takes the code page,
// the system's ANSI one (CP_ACP) when left out; UTF-8 (65001) is a valid ANSI code page.
#include <cstddef>
#include <memory>

// CP_ACP, without pulling in the Windows headers.
constexpr unsigned ANSI_CODE_PAGE = 0;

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
    // The length of the text get() gives, without its terminator, as the conversion that filled
    // it recorded; 0 when none did.
    size_t Length() const { return m_length; }
    void SetLength(size_t length) { m_length = length; }

    // Reserve gives inline room, without the heap, up to this size.
    static constexpr size_t kInlineSize = 272;

private:
    char m_inline[kInlineSize];
    bool m_inline_used = false;
    size_t m_length = 0;
    std::unique_ptr<char[]> m_heap;
};

// False when text is null or cannot be converted; *out then holds nothing.
bool WideToAnsi(const wchar_t* text, AnsiText* out, unsigned code_page = ANSI_CODE_PAGE);
// As WideToAnsi, but also false when the code page cannot hold the text exactly: no best-fit
// look-alike ("\uFF3C" for "\\") and no default character ("?") is ever put in its place. Also
// false on a code page that cannot tell (UTF-7, ISO-2022 and the like).
bool WideToAnsiExact(const wchar_t* text, AnsiText* out, unsigned code_page = ANSI_CODE_PAGE);
// Whether WideToAnsiExact would succeed but for memory: measured without a buffer.
bool HoldsExactly(const wchar_t* text, unsigned code_page = ANSI_CODE_PAGE);
// Null when text is null or cannot be converted; composes characters where the code page allows
// it (not on UTF-8, GB18030, UTF-7 and the few others that refuse every flag).
std::unique_ptr<wchar_t[]> AnsiToWide(const char* text, unsigned code_page = ANSI_CODE_PAGE);
// True when an ANSI path names one file exactly: it converts back and forth unchanged and holds
// no character that file searches take as a wildcard.
bool IsExactAnsiPath(const char* path, unsigned code_page = ANSI_CODE_PAGE);

// Makes the conversions take code_page as the system's ANSI code page (UTF-8, say, which a
// test process cannot choose); ANSI_CODE_PAGE returns to the system's.
void SetAnsiCodePageForTesting(unsigned code_page);
