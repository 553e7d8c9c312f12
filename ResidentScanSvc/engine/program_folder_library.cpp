/*
 * Loads a library by the full path of the running executable's folder, so the working directory
 * does not decide which copy loads.
 */
#include "program_folder_library.h"

#include <string>

HMODULE LoadLibraryFromProgramFolder(const wchar_t* file_name) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0) return nullptr;
        // A cut-off path returns the whole buffer size, so equality means retry, with 520
        // characters after 260.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    size_t slash = path.find_last_of(L"\\/");
    path.resize(slash == std::wstring::npos ? 0 : slash + 1);
    path += file_name;
    // The altered search path lets the library find its own dependencies beside it.
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
