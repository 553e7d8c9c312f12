// The list's file check against the plain FindFirstFileA search it stands in for, on every kind
// of path: it may only be faster, never answer differently.
#include <gtest/gtest.h>

#include <string>

#include "blacklist/black_list_manager.h"
#include "scratch_folder.h"

namespace {

std::string CurrentFolder() {
    char folder[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, folder);
    return folder;
}

TEST(BlackListFileCheck, AnswersAsAFileSearchForEveryKindOfPath) {
    ScratchFolder folder;
    ScratchFolder::Touch("present.exe");
    CreateDirectoryA("folder", nullptr);
    ScratchFolder::Touch("folder\\inner.txt");
    const std::string here = CurrentFolder();
    const std::string drive = here.substr(0, 2);  // "C:"
    // A file whose path is longer than MAX_PATH, made through the wide \\?\ form.
    const std::string deep = here + "\\" + std::string(150, 'd');
    const std::string long_file = deep + "\\" + std::string(150, 'f') + ".exe";
    ASSERT_TRUE(CreateDirectoryW(
        std::wstring(L"\\\\?\\" + std::wstring(deep.begin(), deep.end())).c_str(), nullptr));
    const std::wstring long_wide(long_file.begin(), long_file.end());
    HANDLE created = CreateFileW((L"\\\\?\\" + long_wide).c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(created, INVALID_HANDLE_VALUE);
    CloseHandle(created);

    const std::string paths[] = {
        // plain files and folders, relative and absolute, and the same missing
        "present.exe",
        here + "\\present.exe",
        "folder",
        here + "\\folder",
        "folder/inner.txt",
        "absent.exe",
        here + "\\absent.exe",
        // missing folders
        "no-such-folder",
        "no-such-folder\\x.exe",
        here + "\\no-such-folder\\x.exe",
        // wildcard characters, the DOS ones included, and one that no name may hold
        "pres*.e?e",
        "*.none",
        "folder\\*",
        "present.ex?",
        "present<",
        "present.exe>",
        "\"present.exe\"",
        "present|exe",
        // trailing separators, dots and blanks
        "folder\\",
        "folder/",
        here + "\\folder\\",
        "present.exe.",
        "present.exe ",
        "folder\\.",
        ".",
        "..",
        "folder\\..\\present.exe",
        // drive roots and the drive's current folder
        drive + "\\",
        drive + "/",
        drive,
        drive + ".",
        // long paths
        long_file,
        here + "\\" + std::string(300, 'x') + ".exe",
        "\\\\?\\" + here + "\\present.exe",
        // device names, streams, empty
        "NUL",
        "nul.txt",
        "folder\\con",
        "COM1",
        "present.exe:stream",
        here + "\\present.exe:stream",
        "present.exe::$DATA",
        "",
    };
    for (const std::string& path : paths) {
        EXPECT_EQ(BlackListPathExists(path.c_str()), BlackListSearchFinds(path.c_str()))
            << '[' << path << ']';
    }
    // The cases that matter most, spelled out.
    EXPECT_TRUE(BlackListPathExists("present.exe"));
    EXPECT_TRUE(BlackListPathExists("folder"));
    EXPECT_TRUE(BlackListPathExists("pres*.e?e"));
    EXPECT_FALSE(BlackListPathExists("absent.exe"));
    EXPECT_FALSE(BlackListPathExists(nullptr));

    std::wstring deep_wide(deep.begin(), deep.end());
    DeleteFileW((L"\\\\?\\" + long_wide).c_str());
    RemoveDirectoryW((L"\\\\?\\" + deep_wide).c_str());
}

TEST(BlackListFileCheck, TheListUsesIt) {
    ScratchFolder folder;
    ScratchFolder::Touch("present.exe");
    BlackListManager list;
    list.InitializeLock();
    EXPECT_TRUE(list.FileExists("present.exe"));
    EXPECT_TRUE(list.FileExists("pres*.e?e"));
    EXPECT_FALSE(list.FileExists("absent.exe"));
    EXPECT_FALSE(list.FileExists(nullptr));
}

}  // namespace
