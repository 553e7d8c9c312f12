#include "checked_file.h"

#include <new>

namespace {

// A path without the prefixes that only tell Windows how to parse it: "\\?\" before a drive path,
// "\\?\UNC\" or "\\" before a server's share.
struct PathText {
    const wchar_t* text;
    bool unc;
};

bool StartsWith(const wchar_t* text, const wchar_t* prefix) {
    for (; *prefix; ++text, ++prefix) {
        if (*text != *prefix) return false;
    }
    return true;
}

PathText WithoutPrefix(const wchar_t* path) {
    if (StartsWith(path, L"\\\\?\\UNC\\")) return {path + 8, true};
    if (StartsWith(path, L"\\\\?\\")) return {path + 4, false};
    if (StartsWith(path, L"\\\\")) return {path + 2, true};
    return {path, false};
}

// Compared as the file system compares names: ordinal, ignoring case.
bool SamePath(const wchar_t* a, const wchar_t* b) {
    PathText left = WithoutPrefix(a);
    PathText right = WithoutPrefix(b);
    return left.unc == right.unc &&
           CompareStringOrdinal(left.text, -1, right.text, -1, TRUE) == CSTR_EQUAL;
}

std::unique_ptr<wchar_t[]> FullPathOf(const wchar_t* path) {
    DWORD size = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (size == 0) return nullptr;
    std::unique_ptr<wchar_t[]> full(new (std::nothrow) wchar_t[size]);
    if (!full) return nullptr;
    DWORD length = GetFullPathNameW(path, size, full.get(), nullptr);
    if (length == 0 || length >= size) return nullptr;
    return full;
}

std::unique_ptr<wchar_t[]> FinalPathOf(HANDLE file) {
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    DWORD size = GetFinalPathNameByHandleW(file, nullptr, 0, flags);
    if (size == 0) return nullptr;
    std::unique_ptr<wchar_t[]> final_path(new (std::nothrow) wchar_t[size]);
    if (!final_path) return nullptr;
    DWORD length = GetFinalPathNameByHandleW(file, final_path.get(), size, flags);
    if (length == 0 || length >= size) return nullptr;
    return final_path;
}

// The link itself, never its target; a folder opens too, so that it can be told apart.
const DWORD kOpenFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

}  // namespace

int32_t CheckedFile::Open(const wchar_t* path) {
    m_file.Reset();
    if (!path) return NOT_OPENED;
    // Opened by its absolute form, so the open and the comparison below read the same text.
    m_full_path = FullPathOf(path);
    if (!m_full_path) return REFUSED;
    m_file.Reset(CreateFileW(m_full_path.get(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, kOpenFlags | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (m_file.Get() == INVALID_HANDLE_VALUE) return NOT_OPENED;
    if (!IsPlainDiskFile() || !StillNamedByPath()) {
        m_file.Reset();
        return REFUSED;
    }
    return OPENED;
}

bool CheckedFile::IsPlainDiskFile() const {
    if (GetFileType(m_file.Get()) != FILE_TYPE_DISK) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(m_file.Get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        return false;
    }
    return (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool CheckedFile::StillNamedByPath() const {
    return m_file.Get() != INVALID_HANDLE_VALUE && FinalPathIsRequested() && PathReachesSameFile();
}

bool CheckedFile::FinalPathIsRequested() const {
    std::unique_ptr<wchar_t[]> final_path = FinalPathOf(m_file.Get());
    return final_path && SamePath(final_path.get(), m_full_path.get());
}

// Some file systems (Wine's among them) give the final path a file had when it was opened, not
// after a folder on its way was renamed: the path must also reach this very file now. That open
// only reads attributes and is never acted on.
bool CheckedFile::PathReachesSameFile() const {
    const FileHandle again(CreateFileW(m_full_path.get(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, kOpenFlags, nullptr));
    if (again.Get() == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION held{};
    BY_HANDLE_FILE_INFORMATION named{};
    bool same = GetFileInformationByHandle(m_file.Get(), &held) &&
                GetFileInformationByHandle(again.Get(), &named) &&
                held.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
                held.nFileIndexHigh == named.nFileIndexHigh &&
                held.nFileIndexLow == named.nFileIndexLow;
    return same;
}

bool CheckedFile::MarkForDeletion() {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return m_file.Get() != INVALID_HANDLE_VALUE &&
           SetFileInformationByHandle(m_file.Get(), FileDispositionInfo, &disposition,
                                      sizeof disposition) != FALSE;
}
