// The file check of the list text and of the load. A search (FindFirstFileA) opens the folder and
// reads it; an attribute query looks one name up, several times faster under load. The query is
// used only for paths whose answer it cannot change.
#include "black_list_platform.h"
#include "win_handles.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Device names the path parser may answer for whatever the folder holds; matched by their
// first three letters, which covers COM1, LPT9, CONIN$ and the forms with an extension.
bool MayBeDeviceName(const char* name) {
    static const char kDevices[][4] = {"con", "prn", "aux", "nul", "com", "lpt"};
    for (const char* device : kDevices) {
        if (LowerAscii(name[0]) == device[0] && LowerAscii(name[1]) == device[1] &&
            LowerAscii(name[2]) == device[2]) {
            return true;
        }
    }
    return false;
}

// A path on which a search and an attribute query agree: no pattern characters (the last three
// act as patterns in a search), no last character that makes the search look for the folder's
// contents or that the parser strips (separator, colon, dot, blank), no \\?\, \\.\ or UNC form,
// no stream name (a colon anywhere but after the drive letter), no device name, and short
// enough for the ANSI calls. One walk over the path: it runs once per listed entry, and under
// Wine the C library's string searches cost up to a fifth of the attribute query itself.
bool IsPlainPath(const char* path) {
    const char* name = path;
    const char* end = path;
    for (; *end != '\0'; ++end) {
        switch (*end) {
            case '*':
            case '?':
            case '|':
            case '<':
            case '>':
            case '"':
                return false;
            case ':':
                if (end != path + 1) return false;
                name = end + 1;
                break;
            case '\\':
            case '/':
                name = end + 1;
                break;
            default:
                break;
        }
    }
    const size_t length = static_cast<size_t>(end - path);
    if (length < 2 || length >= MAX_PATH) return false;
    const char last = end[-1];
    if (IsSeparator(last) || last == ':' || last == '.' || last == ' ') return false;
    if (IsSeparator(path[0]) && IsSeparator(path[1])) return false;
    return !MayBeDeviceName(name);
}

}  // namespace

bool BlackListSearchFinds(const char* path) {
    if (path == nullptr) return false;
    WIN32_FIND_DATAA found;
    const FindHandle search(FindFirstFileA(path, &found));
    return search.Get() != INVALID_HANDLE_VALUE;
}

bool BlackListPathExists(const char* path) {
    if (path == nullptr) return false;
    if (!IsPlainPath(path)) return BlackListSearchFinds(path);
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    // Denied, or held open without sharing (a paging file): a search may still see the name.
    return BlackListSearchFinds(path);
}
