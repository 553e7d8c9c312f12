// The file check of the list text and of the load. A search (FindFirstFileA) opens the folder and
// reads it; an attribute query looks one name up, several times faster under load. The query is
// used only for paths whose answer it cannot change.
#include <cstring>

#include "black_list_platform.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Device names the path parser may answer for whatever the folder holds; matched by their
// first three letters, which covers COM1, LPT9, CONIN$ and the forms with an extension.
bool MayBeDeviceName(const char* name) {
    static const char* const kDevices[] = {"con", "prn", "aux", "nul", "com", "lpt"};
    for (const char* device : kDevices) {
        if (_strnicmp(name, device, 3) == 0) return true;
    }
    return false;
}

// A path on which a search and an attribute query agree: no pattern characters (the last three
// act as patterns in a search), no last character that makes the search look for the folder's
// contents or that the parser strips (separator, colon, dot, blank), no \\?\, \\.\ or UNC form,
// no stream name, no device name, and short enough for the ANSI calls.
bool IsPlainPath(const char* path) {
    const size_t length = std::strlen(path);
    if (length < 2 || length >= MAX_PATH) return false;
    if (std::strpbrk(path, "*?|<>\"")) return false;
    const char last = path[length - 1];
    if (IsSeparator(last) || last == ':' || last == '.' || last == ' ') return false;
    if (IsSeparator(path[0]) && IsSeparator(path[1])) return false;
    const char* colon = std::strchr(path, ':');
    if (colon != nullptr && colon != path + 1) return false;
    const char* name = path + length;
    while (name > path && !IsSeparator(name[-1]) && name[-1] != ':') --name;
    return !MayBeDeviceName(name);
}

}  // namespace

bool BlackListSearchFinds(const char* path) {
    if (path == nullptr) return false;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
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
