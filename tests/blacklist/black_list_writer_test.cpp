// The write-behind: changes reach the list file without a stop, overflows their archives, and
// the number of archives stays within its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "black_list_manager.h"
#include "black_list_writer.h"
#include "scratch_folder.h"

namespace {

struct ArchiveEvent {
    std::string archive;
    int32_t result;
    size_t entries;
};

class BlackListWriterTest : public ::testing::Test {
protected:
    BlackListWriterTest() { m_list.InitializeLock(); }

    BlackListWriter MakeWriter(const std::string& list_file, uint32_t archive_limit) {
        return BlackListWriter(&m_list, list_file, archive_limit,
                               [this](const std::string& archive, int32_t result, size_t entries) {
                                   std::lock_guard<std::mutex> guard(m_events_lock);
                                   m_events.push_back({archive, result, entries});
                               });
    }

    int32_t Add(const std::string& path) {
        BlackListLock lock(&m_list);
        return m_list.AddEntry(path.c_str(), "T");
    }

    // path -> state of the entries a list file holds, read with files present or not.
    static std::map<std::string, bool> Saved(const std::string& file) {
        BlackListManager loaded;
        loaded.InitializeLock();
        loaded.SetFileCheck([](const char*) { return true; });
        std::map<std::string, bool> entries;
        if (loaded.LoadFromFile(file.c_str()) != 0) return entries;
        for (const auto& [path, entry] : *loaded.ShareEntries()) entries[path] = entry->m_released;
        return entries;
    }

    // Waits until the file holds `expected`, for at most a few write periods.
    static bool Eventually(const std::string& file, const std::map<std::string, bool>& expected) {
        for (int waited = 0; waited < 3000; waited += 20) {
            if (Saved(file) == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    ScratchFolder m_folder;
    BlackListManager m_list;
    std::mutex m_events_lock;
    std::vector<ArchiveEvent> m_events;
};

TEST_F(BlackListWriterTest, EveryChangeReachesTheFileWithoutAStop) {
    BlackListWriter writer = MakeWriter("avdf.qql", 10);
    ASSERT_TRUE(writer.Start());
    ASSERT_EQ(Add("a.exe"), 0);
    ASSERT_EQ(Add("b.exe"), 0);
    EXPECT_TRUE(Eventually("avdf.qql", {{"a.exe", false}, {"b.exe", false}}));
    {
        BlackListLock lock(&m_list);
        ASSERT_EQ(m_list.ReleaseEntry("a.exe"), 0);
        ASSERT_EQ(m_list.RemoveBlockedEntry("b.exe", false), 0);
    }
    EXPECT_TRUE(Eventually("avdf.qql", {{"a.exe", true}}));
    EXPECT_EQ(writer.Stop(), 0);
    EXPECT_TRUE(ScratchFolder::Find("avdf.qql.", "-").empty());
}

TEST_F(BlackListWriterTest, StopWritesWhatIsPendingAndReportsTheSave) {
    {
        BlackListWriter writer = MakeWriter("avdf.qql", 10);
        ASSERT_TRUE(writer.Start());
        ASSERT_EQ(Add("last.exe"), 0);
        EXPECT_EQ(writer.Stop(), 0);
        EXPECT_EQ(Saved("avdf.qql"), (std::map<std::string, bool>{{"last.exe", false}}));
    }
    // Without a change the stop still saves, and says when it could not.
    BlackListWriter failing = MakeWriter("no-such-folder\\avdf.qql", 10);
    ASSERT_TRUE(failing.Start());
    EXPECT_EQ(failing.Stop(), -2);
}

// Fills the list with `count` distinct paths made from prefix and a number.
void Fill(BlackListManager& list, const std::string& prefix, int count) {
    BlackListLock lock(&list);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(list.AddEntry((prefix + std::to_string(10000 + i)).c_str(), "T"), 0);
    }
}

TEST_F(BlackListWriterTest, EachOverflowGetsAnArchiveAndAnEventAndOnlyTheNewestAreKept) {
    BlackListWriter writer = MakeWriter("avdf.qql", 2);
    std::vector<std::string> archive_names;
    for (const char* round : {"p", "q", "r"}) {
        {
            BlackListLock lock(&m_list);
            m_list.Clear();
        }
        Fill(m_list, round, 3001);
        ASSERT_EQ(Add(std::string(round) + "-next"), 0);
        // Nothing was written while the lock was held: the overflow waits for the writer.
        EXPECT_EQ(ScratchFolder::Find("avdf.qql.", "-").size(),
                  std::min<size_t>(archive_names.size(), 2));
        ASSERT_EQ(writer.WriteChanges(false), 0);
        ASSERT_EQ(m_events.size(), archive_names.size() + 1);
        const ArchiveEvent& event = m_events.back();
        EXPECT_EQ(event.result, 0);
        EXPECT_EQ(event.entries, 3001u);
        std::map<std::string, bool> archived = Saved(event.archive);
        EXPECT_EQ(archived.size(), 3001u);
        EXPECT_EQ(archived.begin()->first, std::string(round) + "10000");
        archive_names.push_back(event.archive);
        EXPECT_EQ(Saved("avdf.qql"),
                  (std::map<std::string, bool>{{std::string(round) + "-next", false}}));
    }
    // The oldest went; the two newest stay, untouched.
    EXPECT_EQ(FindOverflowArchives("avdf.qql"),
              (std::vector<std::string>{archive_names[1], archive_names[2]}));
    EXPECT_EQ(GetFileAttributesA(archive_names[0].c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(BlackListWriterTest, AnOverflowWhoseSavesFailStillEmptiesTheListAndIsReported) {
    BlackListWriter writer = MakeWriter("no-such-folder\\avdf.qql", 10);
    Fill(m_list, "p", 3001);
    ASSERT_EQ(Add("next"), 0);
    EXPECT_EQ(m_list.GetEntryCount(), 1u);
    EXPECT_NE(writer.WriteChanges(false), 0);
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_NE(m_events[0].result, 0);
    EXPECT_EQ(m_events[0].entries, 3001u);
    EXPECT_EQ(m_list.GetEntryCount(), 1u);
}

TEST_F(BlackListWriterTest, ArchivesAreFoundByTheirWholeFormOldestFirst) {
    for (const char* name :
         {"avdf.qql", "avdf.qql.tmp", "avdf.qql.20100101000000-10", "avdf.qql.20100101000000-9",
          "avdf.qql.20091231235959-1", "avdf.qql.2010-1", "avdf.qql.20100101000000-x",
          "other.20100101000000-1"})
        ScratchFolder::Touch(name);
    EXPECT_EQ(FindOverflowArchives("avdf.qql"),
              (std::vector<std::string>{"avdf.qql.20091231235959-1", "avdf.qql.20100101000000-9",
                                        "avdf.qql.20100101000000-10"}));
    EXPECT_EQ(FindOverflowArchives(".\\avdf.qql").front(), ".\\avdf.qql.20091231235959-1");
}

}  // namespace
