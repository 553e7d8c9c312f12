// The write-behind: changes reach the list file without a stop, overflows their archives, the
// archives stay within their limits, and failures are reported once and retried.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blacklist/black_list_manager.h"
#include "listed_entry.h"
#include "blacklist/black_list_writer.h"
#include "scratch_folder.h"

namespace {

struct WriterEvent {
    BlackListEventType type;
    std::string text;
    std::vector<std::string> fields;
};

class BlackListWriterTest : public ::testing::Test {
protected:
    BlackListWriterTest() { m_list.InitializeLock(); }

    BlackListWriter MakeWriter(const std::string& list_file, uint32_t archive_limit,
                               uint64_t archive_bytes = uint64_t{1} << 30) {
        return BlackListWriter(
            &m_list, list_file, archive_limit,
            [this](BlackListEventType type, const std::string& text,
                   const std::vector<std::string>& fields) {
                std::lock_guard<std::mutex> guard(m_events_lock);
                m_events.push_back({type, text, fields});
            },
            archive_bytes);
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

    // The archive named by the last "saved to" event.
    std::string LastArchive() {
        for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) {
            const size_t at = it->text.find(" entries saved to ");
            if (at != std::string::npos) return it->text.substr(at + 18);
        }
        return "";
    }

    size_t CountEvents(BlackListEventType type, const std::string& part) {
        return std::count_if(m_events.begin(), m_events.end(), [&](const WriterEvent& event) {
            return event.type == type && event.text.find(part) != std::string::npos;
        });
    }

    std::vector<std::string> LastFields(BlackListEventType type) {
        std::lock_guard<std::mutex> guard(m_events_lock);
        for (auto event = m_events.rbegin(); event != m_events.rend(); ++event) {
            if (event->type == type) return event->fields;
        }
        return {};
    }

    ScratchFolder m_folder;
    BlackListManager m_list;
    std::mutex m_events_lock;
    std::vector<WriterEvent> m_events;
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
        EXPECT_EQ(CountEvents(BLACK_LIST_EVENT_OVERFLOW, "Quarantine overflow: 3001 entries saved"),
                  archive_names.size() + 1);
        EXPECT_EQ(LastFields(BLACK_LIST_EVENT_OVERFLOW),
                  (std::vector<std::string>{"3001", LastArchive()}));
        std::map<std::string, bool> archived = Saved(LastArchive());
        EXPECT_EQ(archived.size(), 3001u);
        EXPECT_EQ(archived.begin()->first, std::string(round) + "10000");
        archive_names.push_back(LastArchive());
        EXPECT_EQ(Saved("avdf.qql"),
                  (std::map<std::string, bool>{{std::string(round) + "-next", false}}));
    }
    // The oldest went, with a warning naming it; the two newest stay, untouched.
    EXPECT_EQ(FindOverflowArchives("avdf.qql"),
              (std::vector<std::string>{archive_names[1], archive_names[2]}));
    EXPECT_EQ(GetFileAttributesA(archive_names[0].c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(CountEvents(BLACK_LIST_EVENT_ARCHIVE_DELETED,
                          "deleted to stay within its limits: " + archive_names[0]),
              1u);
    EXPECT_EQ(LastFields(BLACK_LIST_EVENT_ARCHIVE_DELETED),
              std::vector<std::string>{archive_names[0]});
}

// Archives go oldest first in the order of their sequence, whatever their time stamps say, older
// versions' archives before ours; beyond the size limit every older one goes, and the one just
// written stays even when it alone is too big.
TEST_F(BlackListWriterTest, ArchivesBeyondTheLimitsGoOldestFirstNeverTheNewest) {
    // An archive written under a clock that ran ahead, and an older version's archive.
    ScratchFolder::WriteBytes("avdf.qql.20991231235959-0000000007", std::string(600, 'x'));
    ScratchFolder::WriteBytes("avdf.qql.20991231235959-3", std::string(600, 'x'));
    {
        BlackListWriter by_count = MakeWriter("avdf.qql", 2);
        Fill(m_list, "p", 3001);
        ASSERT_EQ(Add("next"), 0);
        ASSERT_EQ(by_count.WriteChanges(false), 0);
    }
    const std::string eighth = LastArchive();
    EXPECT_NE(eighth.find("-0000000008"), std::string::npos) << eighth;
    EXPECT_EQ(FindOverflowArchives("avdf.qql"),
              (std::vector<std::string>{"avdf.qql.20991231235959-0000000007", eighth}));

    BlackListWriter by_size = MakeWriter("avdf.qql", MAX_OVERFLOW_ARCHIVES, 1000);
    {
        BlackListLock lock(&m_list);
        m_list.Clear();
    }
    Fill(m_list, "q", 3001);
    ASSERT_EQ(Add("next"), 0);
    ASSERT_EQ(by_size.WriteChanges(false), 0);
    const std::string ninth = LastArchive();
    EXPECT_EQ(FindOverflowArchives("avdf.qql"), std::vector<std::string>{ninth});
    EXPECT_EQ(Saved(ninth).size(), 3001u);
    EXPECT_EQ(CountEvents(BLACK_LIST_EVENT_ARCHIVE_DELETED, "deleted to stay within its limits"),
              3u);
}

// Whoever remembers verdicts of listed files hears of each overflow's entries once, even while
// its archive cannot be written yet, and not again at later passes.
TEST_F(BlackListWriterTest, EachOverflowIsToldOnceWithTheEntriesItTookOut) {
    BlackListWriter writer = MakeWriter("avdf.qql", 10);
    bool archives_fail = true;
    writer.SetArchiveSaver([&](const BlackListManager::EntryMap& entries, const char* name) {
        if (archives_fail) return int32_t{-2};
        return SaveBlackListEntries(entries, name);
    });
    std::vector<size_t> told;
    std::string first_told;
    writer.SetOverflowSink([&](const BlackListManager::EntryMap& dropped) {
        told.push_back(dropped.size());
        first_told = dropped.begin()->first;
    });
    Fill(m_list, "p", 3001);
    ASSERT_EQ(writer.WriteChanges(false), 0);
    EXPECT_TRUE(told.empty());

    ASSERT_EQ(Add("next"), 0);
    EXPECT_EQ(writer.WriteChanges(false), BLACK_LIST_ARCHIVE_PENDING);
    EXPECT_EQ(told, std::vector<size_t>{3001});
    EXPECT_EQ(first_told.substr(0, 1), "p");
    archives_fail = false;
    ASSERT_EQ(writer.WriteChanges(false), 0);
    EXPECT_EQ(told, std::vector<size_t>{3001});

    writer.SetOverflowSink(nullptr);
    Fill(m_list, "q", 3001);
    ASSERT_EQ(writer.WriteChanges(false), 0);
    EXPECT_EQ(told, std::vector<size_t>{3001});
    EXPECT_EQ(FindOverflowArchives("avdf.qql").size(), 2u);
}

// An archive that cannot be written keeps its overflow pending, and the list file, the other
// place its entries are, is not saved over until the archive is on disk.
TEST_F(BlackListWriterTest, AnOverflowStaysPendingUntilItsArchiveIsWritten) {
    BlackListWriter writer = MakeWriter("avdf.qql", 10);
    bool archives_fail = true;
    writer.SetArchiveSaver([&](const BlackListManager::EntryMap& entries, const char* name) {
        if (archives_fail) return int32_t{-2};
        return SaveBlackListEntries(entries, name);
    });
    Fill(m_list, "p", 3001);
    ASSERT_EQ(writer.WriteChanges(false), 0);
    ASSERT_EQ(Add("next"), 0);
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(writer.WriteChanges(false), BLACK_LIST_ARCHIVE_PENDING);
        EXPECT_EQ(Saved("avdf.qql").size(), 3001u);
    }
    EXPECT_TRUE(FindOverflowArchives("avdf.qql").empty());
    EXPECT_EQ(CountEvents(BLACK_LIST_EVENT_ERROR, "Could not save quarantine overflow of 3001"),
              1u);
    EXPECT_EQ(m_events.size(), 1u);

    archives_fail = false;
    ASSERT_EQ(writer.WriteChanges(false), 0);
    ASSERT_EQ(FindOverflowArchives("avdf.qql").size(), 1u);
    EXPECT_EQ(Saved(FindOverflowArchives("avdf.qql")[0]).size(), 3001u);
    EXPECT_EQ(Saved("avdf.qql"), (std::map<std::string, bool>{{"next", false}}));
    EXPECT_EQ(CountEvents(BLACK_LIST_EVENT_OVERFLOW, "Quarantine overflow: 3001 entries saved"),
              1u);
}

TEST_F(BlackListWriterTest, AnOverflowWhoseSavesFailStillEmptiesTheListAndIsReported) {
    BlackListWriter writer = MakeWriter("no-such-folder\\avdf.qql", 10);
    Fill(m_list, "p", 3001);
    ASSERT_EQ(Add("next"), 0);
    EXPECT_EQ(m_list.GetEntryCount(), 1u);
    EXPECT_EQ(writer.WriteChanges(false), BLACK_LIST_ARCHIVE_PENDING);
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].type, BLACK_LIST_EVENT_ERROR);
    EXPECT_EQ(m_events[0].text.rfind("Could not save quarantine overflow of 3001 entries", 0), 0u)
        << m_events[0].text;
    EXPECT_EQ(m_list.GetEntryCount(), 1u);
}

TEST_F(BlackListWriterTest, AFailingSaveIsReportedOncePerRunOfFailures) {
    BlackListWriter writer = MakeWriter("avdf.qql", 10);
    // A folder in the list file's place cannot be replaced.
    ASSERT_TRUE(CreateDirectoryA("avdf.qql", nullptr));
    ASSERT_EQ(Add("a.exe"), 0);
    EXPECT_EQ(writer.WriteChanges(false), -2);
    ASSERT_EQ(Add("b.exe"), 0);
    EXPECT_EQ(writer.WriteChanges(false), -2);
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].type, BLACK_LIST_EVENT_ERROR);
    EXPECT_NE(m_events[0].text.find("Could not save quarantine file avdf.qql (result -2, error "),
              std::string::npos)
        << m_events[0].text;

    ASSERT_TRUE(RemoveDirectoryA("avdf.qql"));
    EXPECT_EQ(writer.WriteChanges(false), 0);
    EXPECT_EQ(writer.WriteChanges(true), 0);
    ASSERT_EQ(m_events.size(), 2u);
    EXPECT_EQ(m_events[1].type, BLACK_LIST_EVENT_INFORMATION);
    EXPECT_EQ(m_events[1].text, "Quarantine file saved again: avdf.qql");
    EXPECT_EQ(Saved("avdf.qql"), (std::map<std::string, bool>{{"a.exe", false}, {"b.exe", false}}));
}

// An overflow carries the most recently detected of an administrator's entries into the emptied
// list, up to the bound, and archives the rest; the marks survive the list file, so a restart
// still knows them as the administrator's.
TEST_F(BlackListWriterTest, AnOverflowCarriesAnAdministratorsEntriesUpToTheBound) {
    const size_t decided = MAX_CARRIED_ADMINISTRATOR_ENTRIES + 2;
    BlackListManager::EntryMap fixture;
    for (size_t i = 0; i < 3001; ++i) {
        auto entry = std::make_unique<BlackListEntry>();
        entry->m_threat_name = "T";
        // Half released, half blocked by hand.
        entry->m_released = i < decided && i % 2 == 0;
        entry->m_by_administrator = i < decided;
        // Detected in the order of their paths: the two lowest paths are the oldest.
        entry->m_detection_time = std::to_string(20200000000000 + i);
        fixture.emplace("p" + std::to_string(10000 + i), std::move(entry));
    }
    ASSERT_EQ(SaveBlackListEntries(fixture, "fixture.qql"), 0);
    m_list.SetFileCheck([](const char*) { return true; });
    ASSERT_EQ(m_list.LoadFromFile("fixture.qql"), 0);

    BlackListWriter writer = MakeWriter("avdf.qql", 10);
    ASSERT_EQ(Add("next"), 0);
    ASSERT_EQ(writer.WriteChanges(false), 0);
    std::map<std::string, bool> kept = Saved("avdf.qql");
    EXPECT_EQ(kept.size(), MAX_CARRIED_ADMINISTRATOR_ENTRIES + 1);
    EXPECT_EQ(kept.count("p10000") + kept.count("p10001"), 0u);
    EXPECT_EQ(kept.count("p10002"), 1u);
    EXPECT_EQ(kept.count("next"), 1u);
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const auto& e) { return e.second; }),
              static_cast<long>(MAX_CARRIED_ADMINISTRATOR_ENTRIES / 2));
    EXPECT_EQ(Saved(LastArchive()).size(), 3001u - MAX_CARRIED_ADMINISTRATOR_ENTRIES);

    BlackListManager restarted;
    restarted.InitializeLock();
    restarted.SetFileCheck([](const char*) { return true; });
    ASSERT_EQ(restarted.LoadFromFile("avdf.qql"), 0);
    size_t by_administrator = 0;
    for (const auto& [path, entry] : *restarted.ShareEntries())
        by_administrator += entry->m_by_administrator;
    EXPECT_EQ(by_administrator, MAX_CARRIED_ADMINISTRATOR_ENTRIES);
    EXPECT_FALSE(ListedEntry(*restarted.ShareEntries(), "next").m_by_administrator);
}

// While archives cannot be written the overflows wait in memory, within their bound; once
// written they no longer count.
TEST_F(BlackListWriterTest, OverflowsCountAsPendingUntilTheirArchiveIsWritten) {
    BlackListWriter writer = MakeWriter("avdf.qql", 10);
    bool failing = true;
    writer.SetArchiveSaver([&](const BlackListManager::EntryMap& entries, const char* name) {
        return failing ? -2 : SaveBlackListEntries(entries, name);
    });
    int next = 0;
    auto overflow = [&] {
        while (m_list.GetEntryCount() <= MAX_LIST_ENTRIES) Add("p" + std::to_string(next++));
        return Add("p" + std::to_string(next++));
    };
    for (size_t i = 0; i < MAX_PENDING_OVERFLOWS; ++i) {
        ASSERT_EQ(overflow(), 0);
        EXPECT_EQ(writer.WriteChanges(false), BLACK_LIST_ARCHIVE_PENDING);
    }
    EXPECT_EQ(overflow(), -6);
    failing = false;
    ASSERT_EQ(writer.WriteChanges(false), 0);
    EXPECT_EQ(Add("p" + std::to_string(next - 1)), 0);
    EXPECT_EQ(m_list.GetEntryCount(), 1u);
}

TEST_F(BlackListWriterTest, ArchivesAreFoundByTheirWholeFormOldestFirst) {
    for (const char* name :
         {"avdf.qql", "avdf.qql.tmp", "avdf.qql.20100101000000-10", "avdf.qql.20100101000000-9",
          "avdf.qql.20091231235959-1", "avdf.qql.2010-1", "avdf.qql.20100101000000-x",
          "avdf.qql.20000101000000-0000000002", "avdf.qql.20300101000000-0000000001",
          "avdf.qql.20000101000000-0000000003.tmp", "avdf.qql.20000101000000-00000000001",
          "other.20100101000000-1"})
        ScratchFolder::Touch(name);
    EXPECT_EQ(
        FindOverflowArchives("avdf.qql"),
        (std::vector<std::string>{
            "avdf.qql.20091231235959-1", "avdf.qql.20100101000000-9", "avdf.qql.20100101000000-10",
            "avdf.qql.20300101000000-0000000001", "avdf.qql.20000101000000-0000000002"}));
    EXPECT_EQ(FindOverflowArchives(".\\avdf.qql").front(), ".\\avdf.qql.20091231235959-1");
}

// An archive's name is taken by an empty file before its save replaces it; a writer killed in
// between leaves it empty, which loads as no list. The next start removes it, and nothing else.
TEST_F(BlackListWriterTest, AStartRemovesTheArchivesAKilledWriterReservedAndNeverWrote) {
    const std::string reserved = ScratchFolder::Touch("avdf.qql.20000101000000-0000000003");
    ScratchFolder::WriteBytes("avdf.qql.20000101000000-0000000002", "written");
    ScratchFolder::Touch("avdf.qql.tmp");
    BlackListWriter writer = MakeWriter("avdf.qql", 10);
    ASSERT_TRUE(writer.Start());
    EXPECT_EQ(FindOverflowArchives("avdf.qql"),
              std::vector<std::string>{"avdf.qql.20000101000000-0000000002"});
    EXPECT_NE(GetFileAttributesA("avdf.qql.tmp"), INVALID_FILE_ATTRIBUTES)
        << "not an archive: left alone";
    EXPECT_EQ(CountEvents(BLACK_LIST_EVENT_WARNING,
                          "left empty by an interrupted save removed: " + reserved),
              1u);
    EXPECT_EQ(writer.Stop(), 0);
}

}  // namespace
