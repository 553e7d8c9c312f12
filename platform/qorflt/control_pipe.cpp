/*
 * Supplies the byte-level half of the control conversation: which pipe to use, how a whole line
 * crosses it, and how text changes between UTF-8 and UTF-16. The functions share no state, and the
 * handle stays the caller's to close. Failure is reported only as false.
 */
#include "control_pipe.h"

#include <vector>

#include "control_protocol.h"

namespace qor_fltsim {

std::wstring ControlPipeName() {
    wchar_t buffer[256];
    DWORD length = GetEnvironmentVariableW(kControlPipeVariable, buffer, 256);
    // Zero means unset or empty; a value too long for the buffer returns the size it needs, 256 or
    // more.
    if (length == 0 || length >= 256) return kDefaultControlPipe;
    return std::wstring(buffer, length);
}

bool ReadLine(HANDLE pipe, std::string* line) {
    line->clear();
    char chunk[512];
    while (line->size() < kMaxLineLength) {
        DWORD got = 0;
        if (!ReadFile(pipe, chunk, sizeof(chunk), &got, nullptr) || got == 0) return false;
        line->append(chunk, got);
        // One read may bring several pieces of text; whatever follows the line feed is dropped, as
        // a connection carries one line each way.
        size_t end = line->find('\n');
        if (end != std::string::npos) {
            line->resize(end + 1);
            return true;
        }
    }
    return false;
}

bool WriteAll(HANDLE pipe, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        DWORD written = 0;
        DWORD piece = static_cast<DWORD>(data.size() - done);
        // A write that moves nothing counts as failure, or the loop would never end.
        if (!WriteFile(pipe, data.data() + done, piece, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

bool Utf8ToWide(const std::string& text, std::wstring* wide) {
    wide->clear();
    // The conversion call rejects a zero length, so empty text must succeed here.
    if (text.empty()) return true;
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                     static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return false;
    wide->resize(static_cast<size_t>(length));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), &(*wide)[0], length) == length;
}

bool WideToUtf8(const std::wstring& wide, std::string* text) {
    text->clear();
    if (wide.empty()) return true;
    int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                     static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0) return false;
    text->resize(static_cast<size_t>(length));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                               static_cast<int>(wide.size()), &(*text)[0], length, nullptr,
                               nullptr) == length;
}

}  // namespace qor_fltsim
