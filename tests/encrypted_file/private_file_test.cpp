/*
 * Exercises creating, renaming and deleting on real files, with the results read back through
 * std::filesystem and streams. Each test works in a folder of its own under pf_work, named after
 * the test and relative to the current directory.
 */
#include "private_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public testing::Test {
protected:
    // Clears the folder before the test, not after it: a file left by an earlier run would make
    // CreatePrivateFile refuse the name.
    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::path("pf_work") / info->name();
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }

    std::string PathOf(const char* name) const { return (m_dir / name).string(); }

    fs::path m_dir;
};

TEST_F(PrivateFileTest, CreateRefusesAnExistingName) {
    const std::string name = PathOf("f");
    const FileHandle first = CreatePrivateFile(name.c_str());
    ASSERT_TRUE(first.IsValid());
    const FileHandle second = CreatePrivateFile(name.c_str());
    EXPECT_FALSE(second.IsValid());
    // The last error belongs to the thread and later system calls may overwrite it, so it is
    // checked directly after the failed create.
    EXPECT_EQ(ERROR_FILE_EXISTS, GetLastError());
}

// The rename goes through the handle into the folder the file is in, whatever folder the
// target's name gives and whatever the current directory is.
TEST_F(PrivateFileTest, RenameReplacesTheTargetBesideTheHeldFile) {
    std::ofstream(PathOf("target")) << "old";
    fs::create_directories(m_dir / "elsewhere");
    {
        // Held only to the end of this block, so the file is closed before its content is read
        // back below.
        const FileHandle file = CreatePrivateFile(PathOf("target.tmp").c_str());
        ASSERT_TRUE(file.IsValid());
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file.Get(), "new", 3, &written, nullptr));
        ASSERT_TRUE(
            RenamePrivateFile(file.Get(), (m_dir / "elsewhere" / "target").string().c_str()));
    }
    EXPECT_TRUE(fs::exists(m_dir / "target"));
    EXPECT_FALSE(fs::exists(m_dir / "target.tmp"));
    EXPECT_FALSE(fs::exists(m_dir / "elsewhere" / "target"));
    EXPECT_FALSE(fs::exists("target"));
    std::ifstream in(PathOf("target"));
    EXPECT_EQ("new", std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST_F(PrivateFileTest, DeleteRegularFileOnlyDeletesFiles) {
    std::ofstream(PathOf("file")) << "12345";
    uint64_t size = 0;
    EXPECT_TRUE(DeleteRegularFile(PathOf("file").c_str(), &size));
    EXPECT_EQ(5u, size);
    EXPECT_FALSE(fs::exists(m_dir / "file"));

    fs::create_directories(m_dir / "folder");
    // The size argument is optional and left out here. The folder must survive the refused call.
    EXPECT_FALSE(DeleteRegularFile(PathOf("folder").c_str()));
    EXPECT_TRUE(fs::is_directory(m_dir / "folder"));

    EXPECT_FALSE(DeleteRegularFile(PathOf("missing").c_str()));
}

}  // namespace
