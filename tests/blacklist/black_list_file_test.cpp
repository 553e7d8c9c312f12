/*
 * Checks how BlackListManager writes its list to a file and reads it back, and how the cipher and
 * overflow settings are read from the registry. Most list tests fill m_list, save it and load the
 * file into m_loaded, a separate object, so that what is found there can only have come through
 * the file. Others write the file by hand, to reach layouts and old contents that a save would not
 * produce. EntryPathsIn looks at a saved file through EncryptedFileManager instead of the list's
 * own loading.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blacklist/black_list_manager.h"
#include "listed_entry.h"
#include "blacklist/cipher_settings.h"
#include "encrypted_file_manager.h"
#include "saved_registry_value.h"
#include "scratch_folder.h"

namespace {

// The names of the table's overflow settings, for the narrow registry calls below.
constexpr const char* OVERFLOW_ARCHIVES_VALUE = "OverflowArchives";
constexpr const char* OVERFLOW_ARCHIVE_MEGABYTES_VALUE = "OverflowArchiveMegabytes";

// The first line of a saved list, with the line ending the writer uses; hand-written files start
// with it too.
const std::string kDeclaration = "<?xml version=\"1.0\" ?>\r\n";

// The entry blocks of a list file as the store reads them: entry id -> path.
std::map<uint32_t, std::string> EntryPathsIn(const std::string& file) {
    std::map<uint32_t, std::string> paths;
    unsigned char key[32] = {};
    unsigned char iv[16] = {};
    EncryptionParams params;
    params.SetType(CIPHER_AES_256_CBC).SetKey(key).SetKeyLength(32).SetIv(iv).SetIvLength(16);
    EncryptedFileManager store;
    // A failed load is recorded without stopping, since a fatal assertion cannot be used in a
    // function that returns a value. The null checks below then lead to an empty map.
    EXPECT_EQ(store.Load(file.c_str(), params), 0) << file;
    if (!store.GetRoot()) return paths;
    DataBlock* list = store.GetRoot()->GetFirstChild();
    // The position of a walk is kept in the parent block. The inner loop advances through entry
    // and the outer one through list, so the two do not disturb each other.
    for (DataBlock* entry = list ? list->GetFirstChild() : nullptr; entry;
         entry = list->GetNextChild()) {
        if (entry->GetChildCount() != 4) continue;  // not an entry by the file's rules
        for (DataBlock* field = entry->GetFirstChild(); field; field = entry->GetNextChild()) {
            // Field 1 holds the path. Entries are keyed by their id in the file, so a test can
            // check the numbering along with the paths.
            if (field->GetId() == 1) field->GetContents(paths[entry->GetId()]);
        }
    }
    return paths;
}

// A list file written by hand: each element of `lines` on a line of its own.
void WriteListFile(const std::string& name, const std::vector<std::string>& lines) {
    std::string text = kDeclaration;
    for (const std::string& line : lines) text += line + "\r\n";
    ScratchFolder::WriteBytes(name, text);
}

// One entry on a single line, with a fixed detection time. Path, state and threat are inserted as
// they are, without escaping, so they must not hold markup characters unless the test means them
// as markup.
std::string EntryElement(uint32_t id, const std::string& path, const std::string& state,
                         const std::string& threat = "T.A") {
    std::string i = std::to_string(id);
    return "<BLE id=\"" + i + "\" enc=\"0\"><T1 id=\"1\" enc=\"0\">" + path +
           "</T1><T2 id=\"2\" enc=\"0\">" + state + "</T2><T3 id=\"3\" enc=\"0\">" + threat +
           "</T3><T4 id=\"4\" enc=\"0\">20091105143007</T4></BLE>";
}

// Gives each test a scratch folder and two lists whose locks are ready before the first use. The
// folder is declared first, so it is set up before the lists and torn down after them.
class BlackListFileTest : public ::testing::Test {
protected:
    BlackListFileTest() {
        m_list.InitializeLock();
        m_loaded.InitializeLock();
    }

    // Returns a copy of the entry. For an unknown path it records a failure and returns a default
    // entry, so the caller goes on and its later comparisons may fail as well.
    BlackListEntry EntryOf(BlackListManager& list, const std::string& path) {
        BlackListEntry entry;
        EXPECT_EQ(list.GetEntry(path.c_str(), &entry), 0) << path;
        return entry;
    }

    ScratchFolder m_folder;
    BlackListManager m_list;
    BlackListManager m_loaded;
};

// Pins the saved form byte for byte: line endings, indentation by four blanks, element names, ids,
// and FALSE as the state of a blocked entry.
TEST_F(BlackListFileTest, OneBlockedEntryIsWrittenAsNineLines) {
    ScratchFolder::Touch("x.exe");
    ASSERT_EQ(m_list.AddEntry("x.exe", "W32.Test"), 0);
    // The time is set when the entry is added and cannot be known beforehand, so the expected text
    // takes it from the list.
    const std::string time = EntryOf(m_list, "x.exe").m_detection_time;

    ASSERT_EQ(m_list.SaveToFile("list.qql"), 0);
    EXPECT_EQ(ScratchFolder::ReadBytes("list.qql"),
              kDeclaration +
                  "<BL id=\"1\" enc=\"0\">\r\n"
                  "    <BLE id=\"1\" enc=\"0\">\r\n"
                  "        <T1 id=\"1\" enc=\"0\">x.exe</T1>\r\n"
                  "        <T2 id=\"2\" enc=\"0\">FALSE</T2>\r\n"
                  "        <T3 id=\"3\" enc=\"0\">W32.Test</T3>\r\n"
                  "        <T4 id=\"4\" enc=\"0\">" +
                  time +
                  "</T4>\r\n"
                  "    </BLE>\r\n"
                  "</BL>\r\n");
}

TEST_F(BlackListFileTest, EmptyListIsWrittenAsNullAndLoadsBackEmpty) {
    ASSERT_EQ(m_list.SaveToFile("list.qql"), 0);
    EXPECT_EQ(ScratchFolder::ReadBytes("list.qql"),
              kDeclaration + "<BL id=\"1\" enc=\"0\">NULL</BL>\r\n");
    // The stale entry shows that loading replaces the contents of the list instead of adding to
    // them. The file's NULL must not turn into an entry either.
    ASSERT_EQ(m_loaded.AddEntry("stale.exe", "T"), 0);
    EXPECT_EQ(m_loaded.LoadFromFile("list.qql"), 0);
    EXPECT_EQ(m_loaded.GetEntryCount(), 0u);
}

// The cases are texts that an XML writer or reader could alter: blanks at the ends and in runs,
// text that already looks like an escape, markup characters and quotes, bytes above 0x7F, and
// control characters with a line break.
TEST_F(BlackListFileTest, SaveThenLoadKeepsEveryValueExactly) {
    struct Case {
        std::string path;
        std::string threat;
        bool released;
    } cases[] = {
        {"plain.exe", "W32.Plain", false},
        {"released.exe", "W32.Released", true},
        {"  lead  and  inner.exe", "  W32.Spaced  threat  ", false},
        {"amp&lt;&#x41;;'.exe", "&#x41; <tag> & \"q\" 'a'", true},
        {"caf\xe9.exe", "Th\xe9\xe2t", false},
        {"control.exe", "tab\there\x01\r\nline ", true},
    };
    for (const Case& c : cases) {
        // The file has to exist, because loading drops a detection whose file is gone. The entries
        // that are never released would otherwise be missing for a reason unrelated to the text.
        ScratchFolder::Touch(c.path);
        ASSERT_EQ(m_list.AddEntry(c.path.c_str(), c.threat.c_str()), 0) << c.path;
        if (c.released) {
            ASSERT_EQ(m_list.ReleaseEntry(c.path.c_str()), 0);
        }
    }
    // A null name and an empty name stand for the same default file: what is saved with one is
    // loaded with the other.
    ASSERT_EQ(m_list.SaveToFile(nullptr), 0);
    ASSERT_EQ(m_loaded.LoadFromFile(""), 0);

    ASSERT_EQ(m_loaded.GetEntryCount(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        BlackListEntry saved = EntryOf(m_list, c.path);
        BlackListEntry loaded = EntryOf(m_loaded, c.path);
        EXPECT_EQ(loaded.m_threat_name, c.threat);
        EXPECT_EQ(loaded.m_released, c.released);
        EXPECT_EQ(loaded.m_detection_time, saved.m_detection_time);
    }
}

TEST_F(BlackListFileTest, EntriesOfDeletedFilesAreDroppedAtLoad) {
    ScratchFolder::Touch("kept.exe");
    ScratchFolder::Touch("deleted.exe");
    ASSERT_EQ(m_list.AddEntry("kept.exe", "T.A"), 0);
    ASSERT_EQ(m_list.AddEntry("deleted.exe", "T.B"), 0);
    ASSERT_EQ(m_list.SaveToFile("list.qql"), 0);
    // Deleted only after the save, so the file still lists both entries and it is the load that
    // drops one.
    DeleteFileA("deleted.exe");

    EXPECT_EQ(m_loaded.LoadFromFile("list.qql"), 0);
    EXPECT_EQ(m_loaded.GetEntryCount(), 1u);
    EXPECT_EQ(m_loaded.LookupBlocked("kept.exe"), 0);
    // Saving again numbers the entries afresh. In the first file deleted.exe sorted before
    // kept.exe and had id 1; now kept.exe has it.
    ASSERT_EQ(m_loaded.SaveToFile("list.qql"), 0);
    EXPECT_EQ(EntryPathsIn("list.qql"), (std::map<uint32_t, std::string>{{1, "kept.exe"}}));
}

// What an administrator decided must hold when the file comes back (renamed away across a
// restart, a volume mounted later): only detections of files gone are dropped.
TEST_F(BlackListFileTest, AnAdministratorsEntriesOfAbsentFilesAreKeptAtLoad) {
    // Each case builds its entry by a different route: a plain detection, an entry added by hand,
    // a detection released, and one released and then blocked again. The flags tell whether it
    // survives the load and in which state.
    struct Case {
        const char* path;
        std::function<void(BlackListManager&)> make;
        bool kept;
        bool released;
    };
    const Case cases[] = {
        {"detected.exe", [](BlackListManager& l) { ASSERT_EQ(l.AddEntry("detected.exe", "T"), 0); },
         false, false},
        {"added.exe",
         [](BlackListManager& l) { ASSERT_EQ(l.AddAdministratorEntry("added.exe", "T"), 0); }, true,
         false},
        {"released.exe",
         [](BlackListManager& l) {
             ASSERT_EQ(l.AddEntry("released.exe", "T"), 0);
             ASSERT_EQ(l.ReleaseEntry("released.exe"), 0);
         },
         true, true},
        {"blocked-again.exe",
         [](BlackListManager& l) {
             ASSERT_EQ(l.AddEntry("blocked-again.exe", "T"), 0);
             ASSERT_EQ(l.ReleaseEntry("blocked-again.exe"), 0);
             // Moves the entry back to blocked, with 1 as the result. It ends in the same state as
             // a plain detection, yet it is kept, because the administrator's mark stays with it.
             ASSERT_EQ(l.RemoveReleasedEntry("blocked-again.exe", true), 1);
         },
         true, false},
    };
    for (const Case& c : cases) c.make(m_list);
    ASSERT_EQ(m_list.SaveToFile("list.qql"), 0);
    // None of the files exists.
    ASSERT_EQ(m_loaded.LoadFromFile("list.qql"), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (!c.kept) {
            // A lookup returns 1 for a path that is not in that state, so 1 from both means the
            // entry is not listed at all.
            EXPECT_EQ(m_loaded.LookupBlocked(c.path), 1);
            EXPECT_EQ(m_loaded.LookupReleased(c.path), 1);
            continue;
        }
        EXPECT_EQ(m_loaded.LookupReleased(c.path), c.released ? 0 : 1);
        EXPECT_EQ(m_loaded.LookupBlocked(c.path), c.released ? 1 : 0);
        // The mark itself must come back from the file. Without it, the next save and load would
        // treat the entry as a mere detection and drop it.
        EXPECT_TRUE(ListedEntry(*m_loaded.ShareEntries(), c.path).m_by_administrator);
    }
    EXPECT_EQ(m_loaded.GetEntryCount(), 3u);
}

// Plain byte order would put C.exe first, since capital letters come before small ones there. Ids
// 1, 2 and 3 for a, b and C show that case is ignored.
TEST_F(BlackListFileTest, EntryIdsFollowTheCaseBlindOrderOfPaths) {
    for (const char* path : {"b.exe", "a.exe", "C.exe"}) {
        ASSERT_EQ(m_list.AddEntry(ScratchFolder::Touch(path).c_str(), "T"), 0);
    }
    ASSERT_EQ(m_list.SaveToFile("list.qql"), 0);
    EXPECT_EQ(EntryPathsIn("list.qql"),
              (std::map<uint32_t, std::string>{{1, "a.exe"}, {2, "b.exe"}, {3, "C.exe"}}));
}

// Files of older versions may hold paths longer than the list now takes: they still load (no
// block is lost), and a list text that would pass the frame limit is refused, the walk ending
// there instead of building the whole text first.
TEST_F(BlackListFileTest, AListTextBeyondTheFrameLimitIsRefused) {
    // Each path is half the limit plus one letter, so one fits and any two together pass the
    // limit, whether the limit is even or odd.
    const std::string half(MAX_SERIALIZED_LIST_LENGTH / 2, 'q');
    // The entries are put in a map and saved directly, because paths this long can no longer be
    // added through the list.
    BlackListManager::EntryMap fixture;
    for (const char* first : {"a", "b", "c", "d"}) {
        auto entry = std::make_unique<BlackListEntry>();
        entry->m_threat_name = "T";
        entry->m_detection_time = "20200101000000";
        fixture.emplace(first + half, std::move(entry));
    }
    ASSERT_EQ(SaveBlackListEntries(fixture, "long.qql"), 0);
    // No files with such names exist, so the check is replaced by one that finds everything;
    // otherwise the load would drop all four detections.
    m_loaded.SetFileCheck([](const char*) { return true; });
    ASSERT_EQ(m_loaded.LoadFromFile("long.qql"), 0);
    ASSERT_EQ(m_loaded.GetEntryCount(), 4u);

    int checks = 0;
    // Counts how often the list asks about a file and still answers that each one exists.
    m_loaded.SetFileCheck([&](const char*) { return ++checks > 0; });
    // Neither output starts at its expected value, so the checks below prove that a refusal sets
    // the pointer to null and the length to 0.
    char* text = reinterpret_cast<char*>(1);
    uint32_t length = 7;
    EXPECT_EQ(m_loaded.SerializeList(&text, &length), -2);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 0u);
    // The second entry already passes the limit, so the third and fourth are not even looked up.
    EXPECT_EQ(checks, 2);
}

// A file that cannot be opened or parsed gives -1, while one that parses but holds no list element
// gives -2. In both cases the earlier contents are gone afterwards.
TEST_F(BlackListFileTest, UnreadableFilesGiveTheirCodeAndAnEmptyList) {
    ScratchFolder::WriteBytes("declaration-only.qql", kDeclaration);
    ScratchFolder::WriteBytes("not-xml.qql", "this is not a list");
    struct Case {
        const char* file;
        int32_t result;
    } cases[] = {
        {"missing.qql", -1},
        {"not-xml.qql", -1},
        {"declaration-only.qql", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Added again for each case, since the load before it has emptied the list.
        ASSERT_EQ(m_loaded.AddEntry("stale.exe", "T"), 0);
        EXPECT_EQ(m_loaded.LoadFromFile(c.file), c.result);
        EXPECT_EQ(m_loaded.GetEntryCount(), 0u);
    }
}

TEST_F(BlackListFileTest, LoadReadsEntriesByPositionCountAndIdNotByName) {
    // All eight files exist, so an entry missing after the load was left out by the rules for the
    // file's layout and not by the file check.
    for (const char* path :
         {"a.exe", "b.exe", "c.exe", "d.exe", "e.exe", "f.exe", "g.exe", "h.exe"}) {
        ScratchFolder::Touch(path);
    }
    WriteListFile("list.qql",
                  {// only the top-level element with the lowest id is the list
                   "<Other id=\"2\" enc=\"0\">" + EntryElement(1, "h.exe", "FALSE") + "</Other>",
                   "<X id=\"1\" enc=\"0\">",
                   // fields in any order and under any name
                   "<E id=\"1\" enc=\"0\"><d id=\"4\" enc=\"0\">20100101000001</d>"
                   "<c id=\"3\" enc=\"0\">Odd.Names</c><b id=\"2\" enc=\"0\">TRUE</b>"
                   "<a id=\"1\" enc=\"0\">a.exe</a></E>",
                   EntryElement(2, "b.exe", "true"), EntryElement(3, "c.exe", "True"),
                   EntryElement(4, "d.exe", "yes"),
                   // three and five children: skipped
                   "<BLE id=\"5\" enc=\"0\"><T1 id=\"1\" enc=\"0\">e.exe</T1><T2 id=\"2\" "
                   "enc=\"0\">FALSE</T2><T3 id=\"3\" enc=\"0\">T</T3></BLE>",
                   "<BLE id=\"6\" enc=\"0\"><T1 id=\"1\" enc=\"0\">f.exe</T1><T2 id=\"2\" "
                   "enc=\"0\">FALSE</T2><T3 id=\"3\" enc=\"0\">T</T3><T4 id=\"4\" "
                   "enc=\"0\">20091105143007</T4><T5 id=\"5\" enc=\"0\">x</T5></BLE>",
                   // four children without a state field: blocked
                   "<BLE id=\"7\" enc=\"0\"><T1 id=\"1\" enc=\"0\">g.exe</T1><T3 id=\"3\" "
                   "enc=\"0\">T</T3><T4 id=\"4\" enc=\"0\">20091105143007</T4><T9 id=\"9\" "
                   "enc=\"0\">x</T9></BLE>",
                   "</X>"});

    ASSERT_EQ(m_loaded.LoadFromFile("list.qql"), 0);
    // Listed are a, b, c, d and g. The entries for e and f have the wrong number of fields, and h
    // stands in a top-level element that is not the list.
    EXPECT_EQ(m_loaded.GetEntryCount(), 5u);
    BlackListEntry odd = EntryOf(m_loaded, "a.exe");
    EXPECT_TRUE(odd.m_released);
    EXPECT_EQ(odd.m_threat_name, "Odd.Names");
    EXPECT_EQ(odd.m_detection_time, "20100101000001");
    // Only the exact word TRUE marks an entry as released. The states true, True and yes, and a
    // state field that is absent, all leave the entry blocked.
    for (const char* blocked : {"b.exe", "c.exe", "d.exe", "g.exe"}) {
        EXPECT_EQ(m_loaded.LookupBlocked(blocked), 0) << blocked;
    }
    EXPECT_EQ(m_loaded.LookupBlocked("e.exe"), 1);
    EXPECT_EQ(m_loaded.LookupBlocked("f.exe"), 1);
    EXPECT_EQ(m_loaded.LookupBlocked("h.exe"), 1);
}

// The same path in the same spelling twice makes the whole file invalid: the load returns -5 and
// drops even b.exe, which is listed once. Spellings that differ only in case are merged instead,
// as the next test shows.
TEST_F(BlackListFileTest, TwoEntriesWithOnePathEmptyTheList) {
    ScratchFolder::Touch("a.exe");
    ScratchFolder::Touch("b.exe");
    WriteListFile("list.qql",
                  {"<BL id=\"1\" enc=\"0\">", EntryElement(1, "a.exe", "FALSE"),
                   EntryElement(2, "b.exe", "FALSE"), EntryElement(3, "a.exe", "TRUE"), "</BL>"});
    EXPECT_EQ(m_loaded.LoadFromFile("list.qql"), -5);
    EXPECT_EQ(m_loaded.GetEntryCount(), 0u);
}

// Files of older versions, which compared paths exactly, can hold spellings of one name apart.
// They load as one entry under the first spelling: blocked wins over released, the newer
// detection keeps its time and threat name.
TEST_F(BlackListFileTest, SpellingsOfOneNameLoadAsOneEntry) {
    // State and details are decided separately. In the second case the first entry is released and
    // newer, the second blocked and older: the result is blocked, but keeps T.First and the 2021
    // time of the first.
    struct Case {
        const char* what;
        const char* first_state;
        const char* first_time;
        const char* second_state;
        const char* second_time;
        bool released;
        const char* threat;
        const char* time;
    } cases[] = {
        {"both blocked, second newer", "FALSE", "20200101000000", "FALSE", "20210101000000", false,
         "T.Second", "20210101000000"},
        {"released and blocked", "TRUE", "20210101000000", "FALSE", "20200101000000", false,
         "T.First", "20210101000000"},
        {"blocked and released", "FALSE", "20200101000000", "TRUE", "20210101000000", false,
         "T.Second", "20210101000000"},
        {"both released", "TRUE", "20200101000000", "TRUE", "20190101000000", true, "T.First",
         "20200101000000"},
    };
    // One file serves both spellings, since Windows ignores case when it looks up a name.
    ScratchFolder::Touch("tool.exe");
    ScratchFolder::Touch("other.exe");
    // Used in place of EntryElement, which has a fixed time, because these cases depend on which
    // detection is newer.
    auto entry = [](uint32_t id, const char* path, const char* state, const char* threat,
                    const char* time) {
        return "<BLE id=\"" + std::to_string(id) + "\" enc=\"0\"><T1 id=\"1\" enc=\"0\">" + path +
               "</T1><T2 id=\"2\" enc=\"0\">" + state + "</T2><T3 id=\"3\" enc=\"0\">" + threat +
               "</T3><T4 id=\"4\" enc=\"0\">" + time + "</T4></BLE>";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The entry for other.exe stands between the two spellings, so they must be recognized as
        // one name without being neighbours in the file.
        WriteListFile("list.qql",
                      {"<BL id=\"1\" enc=\"0\">",
                       entry(1, "TOOL.EXE", c.first_state, "T.First", c.first_time),
                       EntryElement(2, "other.exe", "FALSE"),
                       entry(3, "tool.exe", c.second_state, "T.Second", c.second_time), "</BL>"});
        ASSERT_EQ(m_loaded.LoadFromFile("list.qql"), 0);
        // The count belongs to the latest load. It is 1 again in every round, although the same
        // list object loads four files in turn.
        EXPECT_EQ(m_loaded.GetMergedSpellingCount(), 1u);
        EXPECT_EQ(m_loaded.GetEntryCount(), 2u);
        EXPECT_EQ(m_loaded.ShareEntries()->begin()->first, "other.exe");
        // The key keeps the first spelling in the file, even where the threat name and time come
        // from the second entry.
        EXPECT_EQ(std::next(m_loaded.ShareEntries()->begin())->first, "TOOL.EXE");
        // Asks with a third spelling, which neither entry used, to show that the lookup ignores
        // case as well.
        BlackListEntry merged = EntryOf(m_loaded, "Tool.Exe");
        EXPECT_EQ(merged.m_released, c.released);
        EXPECT_EQ(merged.m_threat_name, c.threat);
        EXPECT_EQ(merged.m_detection_time, c.time);

        // Saved back, the file holds the one entry.
        ASSERT_EQ(m_loaded.SaveToFile("again.qql"), 0);
        EXPECT_EQ(EntryPathsIn("again.qql"),
                  (std::map<uint32_t, std::string>{{1, "other.exe"}, {2, "TOOL.EXE"}}));
        ASSERT_EQ(m_list.LoadFromFile("again.qql"), 0);
        // The merge is complete after one load and save: the new file holds a single spelling, so
        // reading it merges nothing.
        EXPECT_EQ(m_list.GetMergedSpellingCount(), 0u);
    }
}

// Which entries are an administrator's is kept in elements of two fields after the entries:
// a reader that follows the file's rules (four fields make an entry, ids in order) skips them
// and reads the entries as before; this version reads them back.
TEST_F(BlackListFileTest, AnAdministratorsMarksAreSkippedByTheFileRules) {
    for (const char* name : {"a.exe", "b.exe", "c.exe"}) ScratchFolder::Touch(name);
    ASSERT_EQ(m_list.AddAdministratorEntry("a.exe", "By.Hand"), 0);
    ASSERT_EQ(m_list.AddEntry("b.exe", "Detected"), 0);
    ASSERT_EQ(m_list.AddEntry("c.exe", "Detected"), 0);
    ASSERT_EQ(m_list.ReleaseEntry("c.exe"), 0);
    ASSERT_EQ(m_list.SaveToFile("list.qql"), 0);

    unsigned char key[32] = {};
    unsigned char iv[16] = {};
    EncryptionParams params;
    params.SetType(CIPHER_AES_256_CBC).SetKey(key).SetKeyLength(32).SetIv(iv).SetIvLength(16);
    EncryptedFileManager store;
    ASSERT_EQ(store.Load("list.qql", params), 0);
    DataBlock* list = store.GetRoot()->GetFirstChild();
    std::vector<std::string> entries;
    std::vector<int> other_counts;
    // Applies the rule of a reader that knows nothing of the marks: four children make an entry,
    // and anything else is only counted.
    for (DataBlock* block = list->GetFirstChild(); block; block = list->GetNextChild()) {
        if (block->GetChildCount() == 4) {
            std::string path;
            block->GetFirstChild()->GetContents(path);
            entries.push_back(path);
        } else {
            other_counts.push_back(block->GetChildCount());
        }
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"a.exe", "b.exe", "c.exe"}));
    // Two marks with two fields each, one for a.exe, which was added by hand, and one for c.exe,
    // which was released. The detection b.exe has none.
    EXPECT_EQ(other_counts, (std::vector<int>{2, 2}));

    ASSERT_EQ(m_loaded.LoadFromFile("list.qql"), 0);
    ASSERT_EQ(m_loaded.GetEntryCount(), 3u);
    EXPECT_TRUE(ListedEntry(*m_loaded.ShareEntries(), "a.exe").m_by_administrator);
    EXPECT_FALSE(ListedEntry(*m_loaded.ShareEntries(), "b.exe").m_by_administrator);
    // This entry began as a detection; releasing it is what made it the administrator's.
    EXPECT_TRUE(ListedEntry(*m_loaded.ShareEntries(), "c.exe").m_by_administrator);
}

TEST_F(BlackListFileTest, FailedSaveKeepsTheList) {
    ASSERT_EQ(m_list.AddEntry("x.exe", "T"), 0);
    // The folder does not exist, so the file cannot be written and the result is -2. A failed save
    // must leave the entries in memory as they were, ready for another attempt.
    EXPECT_EQ(m_list.SaveToFile("no-such-folder\\list.qql"), -2);
    EXPECT_EQ(m_list.GetEntryCount(), 1u);
    EXPECT_EQ(m_list.LookupBlocked("x.exe"), 0);
}

// Works on the real settings key under HKEY_LOCAL_MACHINE, so the process needs the right to write
// there. Each value the test changes is saved first.
TEST(CipherSettingsTest, ReadsBinaryValuesOfTheRightLengthOnly) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, CIPHER_SETTINGS_KEY, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    {
        // A machine with the service installed keeps its settings.
        SavedRegistryValue saved_key(key, CIPHER_KEY_VALUE);
        SavedRegistryValue saved_iv(key, CIPHER_IV_VALUE);
        SavedRegistryValue saved_archives(key, OVERFLOW_ARCHIVES_VALUE);
        unsigned char key_bytes[32];
        // Bytes 1 to 32 are all different, so a shifted or shortened read of the key would show.
        for (unsigned i = 0; i < sizeof(key_bytes); ++i)
            key_bytes[i] = static_cast<unsigned char>(i + 1);
        // Half the length of a 16-byte IV. Such a value is not used even in part, and it does not
        // keep the key beside it from being read.
        unsigned char short_iv[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        RegSetValueExA(key, CIPHER_KEY_VALUE, 0, REG_BINARY, key_bytes, sizeof(key_bytes));
        RegSetValueExA(key, CIPHER_IV_VALUE, 0, REG_BINARY, short_iv, sizeof(short_iv));
        {
            CipherSettings settings;
            EXPECT_EQ(std::memcmp(settings.Key(), key_bytes, sizeof(key_bytes)), 0);
            const unsigned char zeros[16] = {};
            EXPECT_EQ(std::memcmp(settings.Iv(), zeros, sizeof(zeros)), 0);
        }
        RegDeleteValueA(key, CIPHER_KEY_VALUE);
        RegDeleteValueA(key, CIPHER_IV_VALUE);
        CipherSettings missing;
        const unsigned char zeros[32] = {};
        EXPECT_EQ(std::memcmp(missing.Key(), zeros, sizeof(zeros)), 0);

        // The number is brought into range, not rejected: 0 becomes 1 and 5000 becomes the
        // maximum. A value of another type gives the default, even though its four bytes also hold
        // 3.
        struct Case {
            const char* what;
            DWORD type;
            DWORD value;
            uint32_t limit;
        } cases[] = {
            {"set", REG_DWORD, 3, 3},
            {"zero", REG_DWORD, 0, 1},
            {"too many", REG_DWORD, 5000, MAX_OVERFLOW_ARCHIVES},
            {"not a number", REG_BINARY, 3, DEFAULT_OVERFLOW_ARCHIVES},
        };
        for (const Case& c : cases) {
            RegSetValueExA(key, OVERFLOW_ARCHIVES_VALUE, 0, c.type,
                           reinterpret_cast<const BYTE*>(&c.value), sizeof(c.value));
            EXPECT_EQ(ReadOverflowArchiveLimit(), c.limit) << c.what;
        }
        RegDeleteValueA(key, OVERFLOW_ARCHIVES_VALUE);
        // With the value deleted, the limit falls back to the same default as for a value of the
        // wrong type.
        EXPECT_EQ(ReadOverflowArchiveLimit(), DEFAULT_OVERFLOW_ARCHIVES);

        SavedRegistryValue saved_megabytes(key, OVERFLOW_ARCHIVE_MEGABYTES_VALUE);
        // A 64-bit unit, so that the expected products below are computed in 64 bits and cannot
        // wrap at 4 GiB.
        const uint64_t mib = uint64_t{1} << 20;
        // The setting counts megabytes and the function returns bytes, so 3 becomes 3 * 1048576 =
        // 3145728. As with the archive count, 0 is raised to 1, and the largest DWORD comes down
        // to the maximum.
        struct SizeCase {
            const char* what;
            DWORD type;
            DWORD value;
            uint64_t bytes;
        } size_cases[] = {
            {"set", REG_DWORD, 3, 3 * mib},
            {"zero", REG_DWORD, 0, mib},
            {"beyond the bound", REG_DWORD, 0xFFFFFFFF, MAX_OVERFLOW_ARCHIVE_MEGABYTES * mib},
            {"not a number", REG_BINARY, 3, DEFAULT_OVERFLOW_ARCHIVE_MEGABYTES * mib},
        };
        for (const SizeCase& c : size_cases) {
            RegSetValueExA(key, OVERFLOW_ARCHIVE_MEGABYTES_VALUE, 0, c.type,
                           reinterpret_cast<const BYTE*>(&c.value), sizeof(c.value));
            EXPECT_EQ(ReadOverflowArchiveByteLimit(), c.bytes) << c.what;
        }
        RegDeleteValueA(key, OVERFLOW_ARCHIVE_MEGABYTES_VALUE);
        EXPECT_EQ(ReadOverflowArchiveByteLimit(), DEFAULT_OVERFLOW_ARCHIVE_MEGABYTES * mib);
    }
    // Closed after the inner block has ended, because the saved values were given this handle and
    // must be gone before it becomes invalid.
    RegCloseKey(key);
}

}  // namespace
