// Scan-and-delete acts on the one file object its path named when it was opened: the filter
// connection against in-process fakes of QORFLT.DLL and SCAN.DLL, on real files.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "blacklist/black_list_manager.h"
#include "fake_qorflt.h"
#include "fake_scan_engine.h"
#include "filter/mini_driver_interface.h"
#include "win_handles.h"

namespace {

const char kRoot[] = "scan_delete_files";

std::string FullPath(const std::string& name) {
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(name.c_str(), MAX_PATH, full, nullptr);
    return std::string(full, length);
}

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void WriteText(const std::string& path, const std::string& text) {
    const FileHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(INVALID_HANDLE_VALUE, file.Get()) << path;
    DWORD written = 0;
    ::WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string ReadText(const std::string& path) {
    const FileHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
    if (file.Get() == INVALID_HANDLE_VALUE) return "(none)";
    char text[64];
    DWORD got = 0;
    ReadFile(file.Get(), text, sizeof text, &got, nullptr);
    return std::string(text, got);
}

// Removes a scratch tree of folders and files, links never followed.
void RemoveTree(const std::string& path) {
    WIN32_FIND_DATAA found;
    const FindHandle search(FindFirstFileA((path + "\\*").c_str(), &found));
    if (search.IsValid()) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..") continue;
            std::string child = path + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(child);
            else
                DeleteFileA(child.c_str());
        } while (FindNextFileA(search.Get(), &found));
    }
    RemoveDirectoryA(path.c_str());
}

class ScanAndDeleteTest : public ::testing::Test {
protected:
    void SetUp() override {
        RemoveTree(kRoot);
        ASSERT_TRUE(CreateDirectoryA(kRoot, nullptr));
        list.InitializeLock();
        connection.SetBlackList(&list);
        ASSERT_EQ(0, connection.Start());
        scan.scan_status = SCAN_STATUS_PATTERN_MATCH;
        scan.threat_name = L"Eicar.Test";
    }
    void TearDown() override {
        connection.Stop();
        RemoveTree(kRoot);
    }

    static std::string InRoot(const std::string& name) { return std::string(kRoot) + "\\" + name; }

    FakeQorFltScope flt_scope;
    FakeScanEngineScope scan_scope;
    FakeScanEngine& scan = FakeScanEngine::Get();
    BlackListManager list;
    MiniDriverInterface connection;
};

// The engine scans the open handle; an infection it names by handle is the on-demand "done".
TEST_F(ScanAndDeleteTest, ScansTheOpenFileAndDeletesItThroughTheHandle) {
    const std::string file = InRoot("x.exe");
    WriteText(file, "infected");
    EXPECT_EQ(0, connection.ScanAndDeleteFile(FullPath(file).c_str()));
    EXPECT_FALSE(Exists(file));
    ASSERT_EQ(1u, scan.scans.size());
    EXPECT_EQ(99u, scan.scans[0].kind) << "scanned by handle";
    EXPECT_NE(nullptr, scan.scans[0].file);
}

// Spellings that Windows resolves lexically to the same file are that file; the file system's
// case rules apply.
TEST_F(ScanAndDeleteTest, SpellingsOfTheSamePathReachTheFile) {
    ASSERT_TRUE(CreateDirectoryA(InRoot("sub").c_str(), nullptr));
    const std::string file = InRoot("sub\\x.exe");
    const std::string full = FullPath(file);
    std::string upper = full;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string slashes = full;
    for (char& c : slashes) c = c == '\\' ? '/' : c;
    const std::string spellings[] = {
        file,                                       // relative to the working folder
        upper,                                      // another case
        FullPath(kRoot) + "\\sub\\..\\sub\\x.exe",  // a step up and back down
        slashes,                                    // forward slashes
    };
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        WriteText(file, "infected");
        EXPECT_EQ(0, connection.ScanAndDeleteFile(spelling.c_str()));
        EXPECT_FALSE(Exists(file));
    }
}

// Objects that are no plain file are refused before the engine sees them, and nothing goes.
TEST_F(ScanAndDeleteTest, RefusesWhatIsNoPlainFile) {
    const std::string folder = InRoot("folder.exe");
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    WriteText(InRoot("folder.exe\\inside.txt"), "kept");
    for (const std::string& path : {FullPath(folder), FullPath(folder) + "\\", std::string("NUL")})
        EXPECT_EQ(-6, connection.ScanAndDeleteFile(path.c_str())) << path;
    EXPECT_TRUE(scan.scans.empty());
    EXPECT_TRUE(Exists(InRoot("folder.exe\\inside.txt")));
}

// A path that is missing or cannot be read is a failed scan, as it always was.
TEST_F(ScanAndDeleteTest, MissingFileIsAFailedScan) {
    EXPECT_EQ(-3, connection.ScanAndDeleteFile(FullPath(InRoot("missing.exe")).c_str()));
    EXPECT_TRUE(scan.scans.empty());
}

// The bug this guards against: while the engine reads C:\...\d\x.exe, the folder d is replaced by
// another one holding an x.exe. Deleting by name would remove that other file.
TEST_F(ScanAndDeleteTest, FolderSwappedWhileTheEngineReadsIsRefused) {
    const std::string folder = InRoot("d");
    const std::string moved = InRoot("d_old");
    const std::string file = InRoot("d\\x.exe");
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    WriteText(file, "scanned");
    scan.scan_ms = 1000;

    bool deletable_while_held = true;
    bool writable_while_held = true;
    bool swapped = false;
    std::thread attacker([&] {
        for (int waited = 0; scan.ScansRunning() == 0 && waited < 10000; waited += 5) Sleep(5);
        deletable_while_held = DeleteFileA(file.c_str()) != FALSE;
        HANDLE writer = CreateFileA(file.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        writable_while_held = writer != INVALID_HANDLE_VALUE;
        if (writable_while_held) CloseHandle(writer);
        swapped =
            MoveFileA(folder.c_str(), moved.c_str()) && CreateDirectoryA(folder.c_str(), nullptr);
        if (swapped) WriteText(file, "other");
    });
    int32_t result = connection.ScanAndDeleteFile(FullPath(file).c_str());
    attacker.join();

    ASSERT_TRUE(swapped) << "the folder could not be swapped during the scan";
    EXPECT_FALSE(deletable_while_held);
    EXPECT_FALSE(writable_while_held);
    EXPECT_EQ(-6, result);
    EXPECT_EQ("other", ReadText(file)) << "the file now at the path survives";
    EXPECT_EQ("scanned", ReadText(InRoot("d_old\\x.exe"))) << "refused: nothing deleted";
}

}  // namespace

namespace {

// Split so that no scanner takes this program for the test file.
const std::string kTestFile =
    std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR") + "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The self-test writes the standard test file, has the on-demand engine scan it through the
// handle, and leaves nothing behind: no file, no entry.
TEST_F(ScanAndDeleteTest, SelfTestScansTheTestFileOnTheOnDemandEngine) {
    const std::string folder = FullPath(kRoot);
    const std::wstring wide_folder(folder.begin(), folder.end());
    std::string scanned_text;
    bool opened_by_another = true;
    scan.as_scan_returns = [&] {
        HANDLE file = static_cast<HANDLE>(scan.scans.back().file);
        char text[128] = {};
        DWORD got = 0;
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        ReadFile(file, text, sizeof text, &got, nullptr);
        scanned_text.assign(text, got);
        const std::wstring& path = scan.scans.back().path;
        const FileHandle other(CreateFileW(path.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
        opened_by_another = other.Get() != INVALID_HANDLE_VALUE;
    };
    DWORD error = 1;
    EXPECT_EQ(MiniDriverInterface::SELF_TEST_DETECTED, connection.SelfTest(wide_folder, &error));
    EXPECT_EQ(0u, error);
    EXPECT_EQ(kTestFile, scanned_text);
    EXPECT_FALSE(opened_by_another) << "nobody opens the sample while it is scanned";
    ASSERT_EQ(1u, scan.scans.size());
    EXPECT_EQ(99u, scan.scans[0].kind) << "scanned by handle";
    EXPECT_EQ(0u, scan.scans[0].path.rfind(wide_folder + L"\\", 0)) << "in the folder given";
    EXPECT_FALSE(Exists(std::string(scan.scans[0].path.begin(), scan.scans[0].path.end())))
        << "deleted on close";
    BlackListLock lock(&list);
    EXPECT_EQ(0u, list.GetEntryCount()) << "never listed";
}

TEST_F(ScanAndDeleteTest, SelfTestSaysWhatKeptItFromDetecting) {
    const std::string folder = FullPath(kRoot);
    const std::wstring wide_folder(folder.begin(), folder.end());
    DWORD error = 0;
    scan.scan_status = SCAN_STATUS_CLEAN;
    scan.threat_name.clear();
    EXPECT_EQ(MiniDriverInterface::SELF_TEST_NOT_DETECTED,
              connection.SelfTest(wide_folder, &error));
    scan.scan_result = SCAN_E_FAILURE;
    EXPECT_EQ(MiniDriverInterface::SELF_TEST_SCAN_FAILED, connection.SelfTest(wide_folder, &error));
    EXPECT_EQ(MiniDriverInterface::SELF_TEST_NO_SAMPLE,
              connection.SelfTest(wide_folder + L"\\missing", &error));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), error);
    EXPECT_EQ(MiniDriverInterface::SELF_TEST_NO_SAMPLE, connection.SelfTest(L"", &error))
        << "an unknown folder is never the current drive's root";
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_PATHNAME), error);
    connection.Stop();
    EXPECT_EQ(MiniDriverInterface::SELF_TEST_NO_ENGINE, connection.SelfTest(wide_folder, &error));
}

}  // namespace
