/*
 * Judges from owners and DACLs whether accounts outside a fixed set can change the program folder
 * or the files in it, and restricts the platform files. SvcCheckProgramFolder opens the folder and
 * then its files through CheckPath; CheckHandle reads the descriptor from the open handle and
 * SvcCheckSecurityDescriptor gives the verdict. The first result other than 0 ends the check and
 * is passed up unchanged. SvcProtectPlatformFiles works separately: it builds one DACL from text
 * and sets it on the listed files.
 */
#include "svc_folder_security.h"

#include <aclapi.h>
#include <sddl.h>

#include <cwchar>

#include "win_handles.h"

namespace {

// Rights that let one plant a file (add file or subfolder), replace one (delete child, delete),
// change one (write, append) or give oneself any of them (DACL, owner).
constexpr DWORD WRITE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                               WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// SYSTEM and Administrators alone, not inherited from the folder.
constexpr const wchar_t* PLATFORM_FILE_SDDL = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// CreateWellKnownSid has no type for this account, so its SID is converted from text.
constexpr const wchar_t* TRUSTED_INSTALLER_SID =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The accounts that may hold write rights, built anew for each descriptor check. Ok() must be
// asked before Contains(): after a failed step the later SIDs are not filled in.
class SvcTrustedSids {
public:
    SvcTrustedSids() {
        const WELL_KNOWN_SID_TYPE known[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid,
                                             WinCreatorOwnerSid};
        for (int i = 0; i < 3; ++i) {
            // CreateWellKnownSid overwrites the size with the length it used, so each turn needs a
            // fresh one.
            DWORD size = SECURITY_MAX_SID_SIZE;
            m_ok = m_ok && CreateWellKnownSid(known[i], nullptr, m_known[i], &size);
        }
        m_ok = m_ok && ConvertStringSidToSidW(TRUSTED_INSTALLER_SID, m_installer.Out());
    }
    bool Ok() const { return m_ok; }
    bool Contains(PSID sid) const {
        // EqualSid is undefined for an invalid SID, so such a SID is ruled out first and counts as
        // not in the set.
        if (!IsValidSid(sid)) return false;
        for (const BYTE* known : m_known) {
            if (EqualSid(sid, const_cast<BYTE*>(known))) return true;
        }
        return EqualSid(sid, m_installer.Get());
    }

private:
    bool m_ok = true;
    BYTE m_known[3][SECURITY_MAX_SID_SIZE] = {};
    LocalMemory<PSID> m_installer;
};

// Deny and audit entries grant nothing and give false. A deny entry is not set off against an
// allowing one either: denying a user write and then allowing it still counts as write access.
bool IsAllowingAce(BYTE type) {
    switch (type) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
            return true;
        default:
            return false;
    }
}

// True when an entry lets someone untrusted write. Only the two forms that end in the SID are
// read; an allowing entry of another form with a write right counts as untrusted.
bool AceLetsOthersWrite(const ACE_HEADER* header, const SvcTrustedSids& trusted) {
    if (!IsAllowingAce(header->AceType)) return false;
    const ACCESS_ALLOWED_ACE* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
    // The mask directly follows the header in all the allowing forms, so it can be read through
    // this cast before the form is known. An entry without a write right is therefore harmless in
    // any form.
    if ((ace->Mask & WRITE_RIGHTS) == 0) return false;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
        return true;
    return !trusted.Contains(const_cast<DWORD*>(&ace->SidStart));
}

// As SvcCheckProgramFolder for one open object.
int CheckHandle(HANDLE object, DWORD* error) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    const DWORD result = GetSecurityInfo(object, SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, descriptor.Out());
    if (result != ERROR_SUCCESS) {
        *error = result;
        return -2;
    }
    const int verdict = SvcCheckSecurityDescriptor(descriptor.Get());
    // The descriptor check returns no Win32 code, so a fixed one is reported for the caller's
    // message.
    if (verdict < 0) {
        *error = ERROR_INVALID_SECURITY_DESCR;
        return -2;
    }
    return verdict;
}

// READ_CONTROL is enough to read the owner and DACL, and sharing everything avoids disturbing
// other users of the file. A folder opens only with FILE_FLAG_BACKUP_SEMANTICS in open_flags;
// files pass 0.
int CheckPath(const std::wstring& path, DWORD open_flags, DWORD* error) {
    FileHandle object(CreateFileW(path.c_str(), READ_CONTROL,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, open_flags, nullptr));
    if (!object.IsValid()) {
        *error = GetLastError();
        return -1;
    }
    return CheckHandle(object.Get(), error);
}

}  // namespace

int SvcCheckSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    const SvcTrustedSids trusted;
    if (!trusted.Ok() || !descriptor || !IsValidSecurityDescriptor(descriptor)) return -1;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) return -1;
    // The owner may always rewrite the DACL.
    if (!owner || !trusted.Contains(owner)) return 1;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return -1;
    // A DACL that is present but has no entries is the opposite case: it grants nothing, so the
    // loop does not run and the result is 0.
    if (!present || !dacl) return 1;  // no DACL: everyone has every right
    // Inheritance flags are not looked at, so an inherit-only entry, which affects just what is
    // created in the folder later, counts like one on the folder itself.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return -1;
        if (AceLetsOthersWrite(static_cast<const ACE_HEADER*>(ace), trusted)) return 1;
    }
    return 0;
}

int SvcCheckProgramFolder(const std::wstring& folder, std::wstring* object, DWORD* error) {
    *object = folder;
    *error = 0;
    const int folder_verdict = CheckPath(folder, FILE_FLAG_BACKUP_SEMANTICS, error);
    if (folder_verdict != 0) return folder_verdict;

    WIN32_FIND_DATAW found;
    FindHandle search(FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (!search.IsValid()) {
        *error = GetLastError();
        return -3;
    }
    do {
        // In a do-while loop, continue goes on to FindNextFileW, so subfolders, "." and ".." are
        // passed over without ending the listing.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        *object = folder + L"\\" + found.cFileName;
        const int verdict = CheckPath(*object, 0, error);
        if (verdict != 0) return verdict;
    } while (FindNextFileW(search.Get(), &found));
    // The loop ends both at the end of the listing and on an error; ERROR_NO_MORE_FILES alone
    // shows that the listing was complete, and without it a result of 0 would be unfounded.
    if (GetLastError() != ERROR_NO_MORE_FILES) {
        *object = folder;
        *error = GetLastError();
        return -3;
    }
    *object = folder;
    return 0;
}

std::wstring SvcProgramFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::wstring();
    wchar_t* last_slash = wcsrchr(path, L'\\');
    if (!last_slash) return std::wstring();
    // The range stops before the backslash: C:\Apps\svc.exe gives C:\Apps.
    return std::wstring(path, last_slash);
}

DWORD SvcProtectPlatformFiles(const std::wstring& folder, std::wstring* file) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(PLATFORM_FILE_SDDL, SDDL_REVISION_1,
                                                              descriptor.Out(), nullptr))
        return GetLastError();
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    // The DACL pointer points into the descriptor, which must therefore live until the last file
    // is done.
    if (!GetSecurityDescriptorDacl(descriptor.Get(), &present, &dacl, &defaulted))
        return GetLastError();
    for (const wchar_t* name : SVC_PLATFORM_FILES) {
        const std::wstring path = folder + L"\\" + name;
        // Opened once and changed through the handle, so the name is resolved only once.
        const FileHandle opened(CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
        DWORD error = ERROR_SUCCESS;
        if (opened.Get() == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            // Only a missing file is skipped; another open error, such as access denied, ends the
            // loop. Files handled before it keep their new DACL.
            if (error == ERROR_FILE_NOT_FOUND) continue;
        } else {
            // The PROTECTED flag cuts off inheritance; without it the folder's inheritable entries
            // would be added to the file's DACL again.
            error = SetSecurityInfo(opened.Get(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr);
        }
        if (error != ERROR_SUCCESS) {
            *file = path;
            return error;
        }
    }
    return 0;
}
