#pragma once
// Whether the program's folder is a safe home for a LocalSystem service: a library or engine file
// that someone else can put there or change would run as LocalSystem.
#include <windows.h>

#include <string>

// CREATOR OWNER stands for the creator of each new file, who must already be allowed to create
// it, so it counts as trusted.
// 0 when only SYSTEM, Administrators, TrustedInstaller and CREATOR OWNER can change the object or,
// through inheritable entries, what is created in it; 1 when someone else can (an owner or an
// allowing entry with a write right, a missing or null DACL, an allowing entry of a form not
// understood); -1 when the descriptor cannot be read.
int SvcCheckSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);

// Checks the folder and every file directly in it (a link is judged by its target, which is what
// gets loaded). 0 protected; 1 not protected, *object naming the folder or the first such file;
// -1 the folder or a file could not be opened, -2 its security could not be read, -3 the folder
// could not be listed, with *object naming it and *error the Win32 error. A folder that cannot
// be checked is not protected for the caller.
int SvcCheckProgramFolder(const std::wstring& folder, std::wstring* object, DWORD* error);

// The folder of this program: its path without the last backslash and file name; empty when the
// path cannot be read.
std::wstring SvcProgramFolder();

// The suite's files the service loads or reads from its folder: the filter library, the engine
// and its signature database.
inline constexpr const wchar_t* SVC_SIGNATURE_DATABASE = L"qorscan.db";
inline constexpr const wchar_t* SVC_PLATFORM_FILES[] = {L"QORFLT.DLL", L"SCAN.DLL",
                                                        SVC_SIGNATURE_DATABASE};

// Gives each of those files in the folder a DACL of its own that lets only SYSTEM and
// Administrators open it: a user who could open one could hold it with share mode 0 or an
// oplock, so that no engine could be made (and the filter library not loaded). A missing file is
// skipped. 0, or the Win32 error of the first file that could not be protected, *file naming it.
DWORD SvcProtectPlatformFiles(const std::wstring& folder, std::wstring* file);
