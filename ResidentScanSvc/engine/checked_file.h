#pragma once
// The one file object an on-demand scan-and-delete acts on. The path is resolved once, at the
// open; the checks, the scan and the delete all go through that handle, so a folder swapped for
// a link or junction meanwhile can redirect none of them to another file.
#include <windows.h>

#include <cstdint>
#include <memory>

#include "win_handles.h"

class CheckedFile {
public:
    // Results of Open.
    static constexpr int32_t OPENED = 0;
    // No such file, no access, a sharing conflict, or out of memory.
    static constexpr int32_t NOT_OPENED = -1;
    // Not a plain disk file (a folder, a reparse point, a device), or the path reaches it through
    // a link or junction, or the path names it only by another spelling (a short name, a stream).
    static constexpr int32_t REFUSED = -2;

    // The destructor closes the file; a file marked for deletion goes then.
    CheckedFile() = default;
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    // Opens the file that path names for reading and deletion; while it is open, others may read
    // it but neither write, rename nor delete it. Anything but OPENED leaves nothing open.
    int32_t Open(const wchar_t* path);
    // True while the requested path still leads to the open file and to nothing else: its final
    // path is the requested one and opening the path again reaches the same file.
    bool StillNamedByPath() const;
    // Marks the open file for deletion through its handle. False when the file system refuses.
    bool MarkForDeletion();

    HANDLE Handle() const { return m_file.Get(); }
    // The requested path made absolute (lexically, as every open of it does).
    const wchar_t* FullPath() const { return m_full_path.get(); }

private:
    bool IsPlainDiskFile() const;
    bool FinalPathIsRequested() const;
    bool PathReachesSameFile() const;

    FileHandle m_file;
    std::unique_ptr<wchar_t[]> m_full_path;
};
