#pragma once
// Files that only SYSTEM and Administrators may open, acted on through the handle that made or
// checked them, never by looking their name up a second time. Windows-only.
#include <windows.h>

#include <cstdint>

#include "win_handles.h"

// Creates a file that did not exist, with a descriptor granting SYSTEM and Administrators full
// control and nobody else anything (nothing inherited from the folder), opened for writing and
// deleting without sharing. Empty (INVALID_HANDLE_VALUE) with the last error set when it cannot.
FileHandle CreatePrivateFile(const char* file_name);

// Gives the open file the name target, in the folder the file is in now, replacing a file of
// that name. False with the last error set when it cannot.
bool RenamePrivateFile(HANDLE file, const char* target);

// Deletes the open file (which needs DELETE access) when its handle is closed.
bool DeleteOnClose(HANDLE file);

// Deletes the file of that name when it is a regular file, never a folder or a link, which are
// left alone (false). *size, when given, gets its size in bytes.
bool DeleteRegularFile(const char* file_name, uint64_t* size = nullptr);
// The same, for a regular file that is empty when opened (false, left alone, when it is not).
bool DeleteEmptyRegularFile(const char* file_name);
