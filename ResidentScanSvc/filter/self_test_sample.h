#pragma once
// The standard anti-virus test file, written for the service's self-test: a file only SYSTEM may
// open, which no other program can open while the service holds it and which goes when its
// handle closes. The sample is kept scrambled in the program, so that no scanner takes the
// service's own image for the test file.
#include <windows.h>

#include <string>

#include "win_handles.h"

class SelfTestSample {
public:
    // Writes the sample in folder under a name of its own; Error() tells why it is not there.
    explicit SelfTestSample(const std::wstring& folder);

    // The open sample (read and write, its file pointer at the start), or INVALID_HANDLE_VALUE.
    HANDLE Handle() const { return m_file.Get(); }
    const std::wstring& Path() const { return m_path; }
    // 0 once written, else the Windows error of the step that failed.
    DWORD Error() const { return m_error; }

private:
    DWORD Create(const std::wstring& folder);
    DWORD Write();

    FileHandle m_file;
    std::wstring m_path;
    DWORD m_error;
};
