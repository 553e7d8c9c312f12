#include "program_folder_library.h"

#include <string>

#include "win_handles.h"

namespace {

std::wstring ProgramFolderPath(const wchar_t* file_name) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0) return std::wstring();
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    size_t slash = path.find_last_of(L"\\/");
    path.resize(slash == std::wstring::npos ? 0 : slash + 1);
    path += file_name;
    return path;
}

}  // namespace

HMODULE LoadLibraryFromProgramFolder(const wchar_t* file_name) {
    const std::wstring path = ProgramFolderPath(file_name);
    if (path.empty()) return nullptr;
    // The altered search path lets the library find its own dependencies beside it.
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

bool ProgramFolderLibraryIsEvaluationStandIn(const wchar_t* file_name) {
    const std::wstring path = ProgramFolderPath(file_name);
    if (path.empty()) return false;
    const LibraryModule image(LoadLibraryExW(
        path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    if (!image.IsValid()) return false;
    return FindResourceA(image.Get(), "QOR_EVALUATION_STAND_IN", RT_RCDATA) != nullptr;
}
