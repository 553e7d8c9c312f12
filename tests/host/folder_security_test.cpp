// Who may change the program's folder: the descriptor check, the folder walk on a folder a user
// owns (under Wine every file belongs to the one Wine user), and the platform files' own DACL.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose macros it needs.
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "host/svc_folder_security.h"
#include "win_handles.h"

namespace {

// TrustedInstaller's SID in full, since SDDL has no two-letter alias for it as it has for SYSTEM
// (SY) or Administrators (BA).
constexpr const char* TI = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Wine's ntdll.dll exports wine_get_version and that of Windows does not, so the lookup finds null
// on real Windows.
bool RunsUnderWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Turns the SDDL text into a binary descriptor and returns the check's verdict on it. Text that
// does not parse gives -100, which no case expects, so a typing error in a case cannot pass for a
// verdict.
int CheckSddl(const std::string& sddl) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    // Widening char by char is enough because SDDL is plain ASCII.
    const std::wstring wide(sddl.begin(), sddl.end());
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1,
                                                              descriptor.Out(), nullptr)) {
        ADD_FAILURE() << "bad SDDL " << sddl << ": " << GetLastError();
        return -100;
    }
    return SvcCheckSecurityDescriptor(descriptor.Get());
}

TEST(FolderSecurity, OnlySystemAdministratorsTrustedInstallerAndCreatorOwnerMayWrite) {
    // Starts at "D:" so that each case can put its own owner before it. Users and Everyone get
    // 0x1200a9, read and execute, which holds none of the write, delete, WRITE_DAC or WRITE_OWNER
    // bits. The CREATOR OWNER entry is inherit-only, so it grants nothing on the folder itself.
    const std::string program_files = std::string("D:(A;;FA;;;") + TI +
                                      ")(A;OICIIO;GA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
                                      "(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;WD)";
    // Verdict 0 means no one else may change the folder, 1 that someone may. Most of the failing
    // cases grant a single right, so that each right is shown to be enough alone: 0x2 adds files,
    // 0x4 adds subfolders, 0x40 deletes children. The last case's 0x1301bf is the usual modify
    // mask, which includes 0x2, 0x4 and DELETE (0x10000).
    const struct {
        const char* name;
        std::string sddl;
        int verdict;
    } cases[] = {
        {"as under Program Files, owned by Administrators", "O:BA" + program_files, 0},
        {"owned by SYSTEM", "O:SY" + program_files, 0},
        {"owned by TrustedInstaller", "O:" + std::string(TI) + program_files, 0},
        {"empty DACL: no one", "O:BAD:", 0},
        {"a deny entry is no write", "O:BAD:(D;;FA;;;WD)(A;;FA;;;BA)", 0},
        {"owned by a user, who may rewrite the DACL", "O:BU" + program_files, 1},
        {"no owner", program_files, 1},
        {"no DACL", "O:BA", 1},
        {"users add files", "O:BAD:(A;;FA;;;SY)(A;;0x2;;;BU)", 1},
        {"users add subfolders", "O:BAD:(A;;0x4;;;AU)", 1},
        {"users delete children", "O:BAD:(A;;0x40;;;WD)", 1},
        {"users rewrite the DACL", "O:BAD:(A;;WD;;;BU)", 1},
        {"users take ownership", "O:BAD:(A;;WO;;;BU)", 1},
        {"users delete the folder", "O:BAD:(A;;SD;;;BU)", 1},
        {"users write files created in it", "O:BAD:(A;OIIO;GW;;;BU)", 1},
        {"users have all rights", "O:BAD:(A;;GA;;;BU)", 1},
        {"a single user modifies", "O:BAD:(A;OICI;0x1301bf;;;S-1-5-21-1-2-3-1001)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckSddl(c.sddl), c.verdict) << c.sddl;
    }
    // No descriptor at all is -1, kept apart from 1: nothing was judged.
    EXPECT_EQ(SvcCheckSecurityDescriptor(nullptr), -1);
}

// Built by hand: Wine's SDDL parser makes an empty DACL of "NO_ACCESS_CONTROL".
TEST(FolderSecurity, ANullDaclLetsEveryoneWrite) {
    // This form of descriptor holds pointers, so the administrators buffer below must stay alive
    // until the check has run.
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
    // With Administrators as the owner, the DACL is the one thing left that can bring the verdict
    // to 1.
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, administrators, FALSE));
    // Present but null: Windows then grants everyone full access, while a DACL with no entries
    // grants no one any.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    EXPECT_EQ(SvcCheckSecurityDescriptor(&descriptor), 1);
}

// Builds the path without creating anything. GetTempPathW ends its answer with a backslash, which
// is dropped so that just one stands before the name.
std::wstring TempFolder(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    std::wstring folder(temp, length);
    if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    return folder + L"\\" + name;
}

TEST(FolderSecurity, AFolderAUserOwnsIsNamedAsUnprotected) {
    const std::wstring folder = TempFolder(L"qor_folder_security_test");
    // The result is ignored so that a folder left by an earlier run serves as well.
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring object;
    DWORD error = 0;
    EXPECT_EQ(SvcCheckProgramFolder(folder, &object, &error), 1);
    // The object must be the folder itself, not one of its parents.
    EXPECT_EQ(object, folder);
    RemoveDirectoryW(folder.c_str());
}

TEST(FolderSecurity, AMissingFolderCannotBeChecked) {
    // The parent is missing too, so Windows may report either the path or the file as not found;
    // both are accepted below.
    const std::wstring folder = TempFolder(L"qor_no_such_folder\\inner");
    std::wstring object;
    DWORD error = 0;
    EXPECT_EQ(SvcCheckProgramFolder(folder, &object, &error), -1);
    // The object is filled in on a failure as well, so that the caller can tell what could not be
    // checked.
    EXPECT_EQ(object, folder);
    EXPECT_TRUE(error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) << error;
}

// The suite's files get a DACL of their own that only SYSTEM and Administrators are in, whatever
// the folder lets others do; a file that is not there is no failure.
TEST(FolderSecurity, PlatformFilesAreOpenToSystemAndAdministratorsOnly) {
    const std::wstring folder = TempFolder(L"qor_platform_files_test");
    CreateDirectoryW(folder.c_str(), nullptr);
    for (const wchar_t* name : {L"SCAN.DLL", L"qorscan.db"}) {
        // Each handle is closed at once: share mode 0 would keep later opens of the file out while
        // it was held.
        CloseHandle(CreateFileW((folder + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr));
    }
    std::wstring file;
    // On failure the second argument tells which file it was. PrintToString is needed because a
    // wide string cannot be streamed into a test message.
    ASSERT_EQ(SvcProtectPlatformFiles(folder, &file), 0u) << testing::PrintToString(file);
    for (const wchar_t* name : {L"SCAN.DLL", L"qorscan.db"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
        const std::wstring path = folder + L"\\" + name;
        LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
        PACL dacl = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &dacl, nullptr, descriptor.Out()),
                  static_cast<DWORD>(ERROR_SUCCESS));
        LocalMemory<wchar_t*> sddl;
        ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor.Get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, sddl.Out(), nullptr));
        // Copied out so that the text can be compared after the file is gone.
        const std::wstring read_back(sddl.Get());
        // Deleted before the comparison, since the skip below leaves the test at once.
        DeleteFileW(path.c_str());
        if (read_back != L"D:P(A;;FA;;;SY)(A;;FA;;;BA)" && RunsUnderWine()) {
            // Wine accepts the DACL and keeps the Unix mode instead: reads show one derived
            // from the file's owner and mode bits.
            RemoveDirectoryW(folder.c_str());
            GTEST_SKIP() << "Wine keeps no DACL on a file: read back "
                         << testing::PrintToString(read_back);
        }
        // The P marks the DACL as protected: entries of the folder are not inherited, which is
        // what keeps out those whom the folder lets in.
        EXPECT_EQ(read_back, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)");
    }
    RemoveDirectoryW(folder.c_str());
}

}  // namespace
