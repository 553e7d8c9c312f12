/*
 * Gives each test a folder of its own under the system's temporary folder, fills it with files on
 * request, and deletes those files and then the folder when the object ends.
 */
#include "test_files.h"

#include <atomic>

#include "win_handles.h"

namespace qor_platform_test {

TempFolder::TempFolder() {
    // Shared by all objects, so folders within one process differ; the process id keeps test runs
    // at the same time apart.
    static std::atomic<int> counter{0};
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    m_path = std::wstring(base) + L"qor_platform_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
             std::to_wstring(counter++);
    CreateDirectoryW(m_path.c_str(), nullptr);
}

TempFolder::~TempFolder() {
    WIN32_FIND_DATAW entry;
    const FindHandle find(FindFirstFileW((m_path + L"\\*").c_str(), &entry));
    if (find.IsValid()) {
        do {
            // RemoveDirectoryW removes only an empty folder, so the files have to go first.
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                DeleteFileW((m_path + L"\\" + entry.cFileName).c_str());
            }
        } while (FindNextFileW(find.Get(), &entry));
    }
    RemoveDirectoryW(m_path.c_str());
}

std::wstring TempFolder::Write(const std::wstring& name, const std::string& content) const {
    return WriteAt(name, 0, content);
}

std::wstring TempFolder::WriteAt(const std::wstring& name, uint64_t offset,
                                 const std::string& content) const {
    std::wstring path = m_path + L"\\" + name;
    // CREATE_ALWAYS empties an existing file, so a test can replace its database by writing the
    // same name again.
    const FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.IsValid()) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        DWORD written = 0;
        if (SetFilePointerEx(file.Get(), at, nullptr, FILE_BEGIN)) {
            WriteFile(file.Get(), content.data(), static_cast<DWORD>(content.size()), &written,
                      nullptr);
        }
    }
    return path;
}

}  // namespace qor_platform_test
