// Temporary folders and files for the platform tests.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace qor_platform_test {

// A fresh folder under the temporary folder, removed with its files at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::wstring& Path() const { return m_path; }
    // Writes a file of that name into the folder and returns its full path.
    std::wstring Write(const std::wstring& name, const std::string& content) const;
    // The same with the content at offset: what lies before is a hole the file system need not
    // store, so files beyond 4 GB cost little.
    std::wstring WriteAt(const std::wstring& name, uint64_t offset,
                         const std::string& content) const;

private:
    std::wstring m_path;
};

}  // namespace qor_platform_test
