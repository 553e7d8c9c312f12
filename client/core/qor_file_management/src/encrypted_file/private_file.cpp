#include "private_file.h"

#include <sddl.h>

#include <string>
#include <vector>

namespace {

// Protected, so the folder's entries (read access for Users) are not inherited.
const char kPrivateFileSecurity[] = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// The folder of the open file as the system names it now ("\\?\C:\dir\"), so a rename lands
// beside the file held and not wherever the folder's name points by then.
bool HeldFolder(HANDLE file, std::wstring* folder) {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
        if (length == 0) return false;
        if (length < path.size()) break;
        path.resize(length + 1);
    }
    const std::wstring full(path.data());
    const size_t slash = full.rfind(L'\\');
    if (slash == std::wstring::npos) return false;
    *folder = full.substr(0, slash + 1);
    return true;
}

bool WideBaseName(const char* file_name, std::wstring* base) {
    std::string name(file_name);
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    if (name.empty()) return false;
    const int length = MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, nullptr, 0);
    if (length <= 1) return false;
    std::vector<wchar_t> wide(length);
    if (!MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, wide.data(), length)) return false;
    base->assign(wide.data());
    return true;
}

}  // namespace

FileHandle CreatePrivateFile(const char* file_name) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kPrivateFileSecurity, SDDL_REVISION_1,
                                                              descriptor.Out(), nullptr)) {
        descriptor.Release();  // what a failed call left there is no descriptor
        return FileHandle();
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.Get(), FALSE};
    return FileHandle(CreateFileA(file_name, GENERIC_WRITE | DELETE, 0, &attributes, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool RenamePrivateFile(HANDLE file, const char* target) {
    std::wstring folder;
    std::wstring base;
    if (!HeldFolder(file, &folder) || !WideBaseName(target, &base)) return false;
    const std::wstring name = folder + base;
    const DWORD name_bytes = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = name_bytes;
    CopyMemory(info->FileName, name.data(), name_bytes);
    return SetFileInformationByHandle(file, FileRenameInfo, info,
                                      static_cast<DWORD>(buffer.size())) != 0;
}

bool DeleteOnClose(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof(disposition)) != 0;
}

namespace {

// Opens the file as itself and deletes it when it is a regular file and only_empty allows;
// the checks and the delete are made through one handle, so the name is resolved once.
bool DeleteCheckedFile(const char* file_name, uint64_t* size, bool only_empty) {
    // Without backup semantics a folder does not open; with the reparse flag a link opens as
    // itself and is recognised below instead of being followed.
    const FileHandle file(CreateFileA(file_name, DELETE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
    if (!file.IsValid()) return false;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file.Get(), &information)) return false;
    if (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const uint64_t bytes =
        (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    if (size) *size = bytes;
    if (only_empty && bytes != 0) {
        SetLastError(ERROR_FILE_EXISTS);
        return false;
    }
    return DeleteOnClose(file.Get());
}

}  // namespace

bool DeleteRegularFile(const char* file_name, uint64_t* size) {
    return DeleteCheckedFile(file_name, size, false);
}

bool DeleteEmptyRegularFile(const char* file_name) {
    return DeleteCheckedFile(file_name, nullptr, true);
}
