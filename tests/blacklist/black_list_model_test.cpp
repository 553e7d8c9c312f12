// The black list model: states, results, the list text. Runs natively (sanitizers) as well as
// under Windows, with the file check answered from a set of names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "blacklist/black_list_manager.h"
#include "listed_entry.h"

namespace {

// The three conditions of a path that the test tables use as start and expected end. Put brings
// the list into one of them, and StateOf works it out again from the two lookups, so a table row
// can state a move without touching the list's inner data.
enum class State { Absent, Blocked, Released };

const char* Name(State state) {
    switch (state) {
        case State::Absent:
            return "absent";
        case State::Blocked:
            return "blocked";
        case State::Released:
            return "released";
    }
    // Reached only by a value outside the enumerators; it gives the function a result on that path
    // too.
    return "?";
}

class BlackListModelTest : public ::testing::Test {
protected:
    // The check looks in m_files at the time of each call, so a test can fill the set after
    // construction, up to the moment it serializes. The set compares names exactly, case included,
    // unlike the list itself. Tests that need another behaviour replace the callback with
    // SetFileCheck.
    BlackListModelTest() {
        m_list.InitializeLock();
        m_list.SetFileCheck([this](const char* path) {
            ++m_checks;
            return m_files.count(path) != 0;
        });
    }

    // Released is reached by way of Blocked, since ReleaseEntry works only on a blocked path. The
    // path must not be listed as released beforehand, or AddEntry answers -4. A failed ASSERT here
    // leaves only this helper: the failure is recorded, but the calling test goes on.
    void Put(const char* path, State state) {
        if (state == State::Absent) return;
        ASSERT_EQ(m_list.AddEntry(path, "Threat.A"), 0);
        if (state == State::Released) {
            ASSERT_EQ(m_list.ReleaseEntry(path), 0);
        }
    }

    // Asks both lookups, where 0 means found, and fails the test if both claim the path. The check
    // is an EXPECT because the fatal ASSERT macros need a function returning void.
    State StateOf(const char* path) {
        bool blocked = m_list.LookupBlocked(path) == 0;
        bool released = m_list.LookupReleased(path) == 0;
        EXPECT_FALSE(blocked && released) << path;
        if (blocked) return State::Blocked;
        return released ? State::Released : State::Absent;
    }

    // Gives back a copy, so a test can compare a record from before a change with one from after
    // it. If the path is not listed, the test is marked as failed and the entry is returned all
    // the same.
    BlackListEntry EntryOf(const char* path) {
        BlackListEntry entry;
        EXPECT_EQ(m_list.GetEntry(path, &entry), 0) << path;
        return entry;
    }

    // The caller owns the buffer that SerializeList hands out, so the text is copied before
    // delete[]. Comparing strlen with the length shows that the length leaves out the terminator
    // and that no zero byte sits inside the text. The start value 99 keeps an unwritten length
    // from passing as that of a short text.
    std::string Serialized() {
        char* text = nullptr;
        uint32_t length = 99;
        EXPECT_EQ(m_list.SerializeList(&text, &length), 0);
        if (!text) return "<none>";
        std::string result(text, length);
        EXPECT_EQ(std::strlen(text), length);
        delete[] text;
        return result;
    }

    std::set<std::string> m_files;  // the paths the file check finds
    int m_checks = 0;
    // Declared after m_files, so it is destroyed first and the callback it holds does not outlive
    // the set it reads.
    BlackListManager m_list;
};

using Operation = std::function<int32_t(BlackListManager&, const char*)>;

// Adds under another threat name than Put's "Threat.A", so a repeated add that overwrote the first
// record would show in the name.
const Operation kAdd = [](BlackListManager& l, const char* p) { return l.AddEntry(p, "Other"); };
const Operation kRelease = [](BlackListManager& l, const char* p) { return l.ReleaseEntry(p); };
const Operation kRemoveBlocked = [](BlackListManager& l, const char* p) {
    return l.RemoveBlockedEntry(p, false);
};
// With true as the second argument the entry is kept and becomes released instead of being erased.
// The result tells the two apart: 1 for moved, 0 for erased.
const Operation kReleaseViaRemove = [](BlackListManager& l, const char* p) {
    return l.RemoveBlockedEntry(p, true);
};
const Operation kRemoveReleased = [](BlackListManager& l, const char* p) {
    return l.RemoveReleasedEntry(p, false);
};
// The mirror image of the release above: true turns a released entry back into a blocked one and
// answers 1.
const Operation kBlockViaRemove = [](BlackListManager& l, const char* p) {
    return l.RemoveReleasedEntry(p, true);
};

// Six operations from three states give the 18 rows. A result of 0 does not prove a change: adding
// a blocked path succeeds and leaves things as they were. A path in the wrong state gives -3,
// except that a release through RemoveBlockedEntry answers -4, the code AddEntry uses for a
// released path.
TEST_F(BlackListModelTest, EveryOperationMovesAPathBetweenStatesAsDocumented) {
    struct Case {
        const char* operation;
        Operation run;
        State from;
        State to;
        int32_t result;
    } cases[] = {
        {"AddEntry", kAdd, State::Absent, State::Blocked, 0},
        {"AddEntry", kAdd, State::Blocked, State::Blocked, 0},
        {"AddEntry", kAdd, State::Released, State::Released, -4},
        {"ReleaseEntry", kRelease, State::Blocked, State::Released, 0},
        {"ReleaseEntry", kRelease, State::Released, State::Released, -3},
        {"ReleaseEntry", kRelease, State::Absent, State::Absent, -3},
        {"RemoveBlockedEntry+release", kReleaseViaRemove, State::Blocked, State::Released, 1},
        {"RemoveBlockedEntry+release", kReleaseViaRemove, State::Released, State::Released, -4},
        {"RemoveBlockedEntry+release", kReleaseViaRemove, State::Absent, State::Absent, -4},
        {"RemoveBlockedEntry", kRemoveBlocked, State::Blocked, State::Absent, 0},
        {"RemoveBlockedEntry", kRemoveBlocked, State::Released, State::Released, -3},
        {"RemoveBlockedEntry", kRemoveBlocked, State::Absent, State::Absent, -3},
        {"RemoveReleasedEntry+block", kBlockViaRemove, State::Released, State::Blocked, 1},
        {"RemoveReleasedEntry+block", kBlockViaRemove, State::Blocked, State::Blocked, -3},
        {"RemoveReleasedEntry+block", kBlockViaRemove, State::Absent, State::Absent, -3},
        {"RemoveReleasedEntry", kRemoveReleased, State::Released, State::Absent, 0},
        {"RemoveReleasedEntry", kRemoveReleased, State::Blocked, State::Blocked, -3},
        {"RemoveReleasedEntry", kRemoveReleased, State::Absent, State::Absent, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " from " + Name(c.from));
        const char* path = "C:\\infected.exe";
        m_list.Clear();
        // A second entry in the list shows an operation that hits more than its own path. The
        // count at the end is therefore 1 when the tested path is gone and 2 otherwise.
        Put("C:\\bystander.exe", State::Blocked);
        Put(path, c.from);

        // Read after the setup, so that the changes made by Clear and Put do not count as the
        // operation's own.
        const uint64_t changes = m_list.GetChangeCount();
        EXPECT_EQ(c.run(m_list, path), c.result);
        EXPECT_EQ(StateOf(path), c.to);
        // The writer saves only what this count shows.
        EXPECT_EQ(m_list.GetChangeCount() != changes, c.to != c.from);
        EXPECT_EQ(StateOf("C:\\bystander.exe"), State::Blocked);
        EXPECT_EQ(m_list.GetEntryCount(), c.to == State::Absent ? 1u : 2u);
    }
}

// Null and empty are told apart by -1 and -2, with one exception: the release through
// RemoveBlockedEntry answers -4 to both, as it does for any path that is not blocked.
TEST_F(BlackListModelTest, NullAndEmptyPathsAreRefusedByEveryOperation) {
    BlackListEntry entry;
    struct Case {
        const char* operation;
        Operation run;
        int32_t null_result;
        int32_t empty_result;
    } cases[] = {
        {"AddEntry", kAdd, -1, -2},
        {"ReleaseEntry", kRelease, -1, -2},
        {"RemoveBlockedEntry", kRemoveBlocked, -1, -2},
        {"RemoveBlockedEntry+release", kReleaseViaRemove, -4, -4},
        {"RemoveReleasedEntry", kRemoveReleased, -1, -2},
        {"RemoveReleasedEntry+block", kBlockViaRemove, -1, -2},
        {"LookupBlocked", [](BlackListManager& l, const char* p) { return l.LookupBlocked(p); }, -1,
         -2},
        {"LookupReleased", [](BlackListManager& l, const char* p) { return l.LookupReleased(p); },
         -1, -2},
        {"GetEntry", [&](BlackListManager& l, const char* p) { return l.GetEntry(p, &entry); }, -1,
         -2},
    };
    // One real entry is present throughout, so a refused call that changed or dropped something
    // else would be seen.
    Put("C:\\kept.exe", State::Released);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(c.run(m_list, nullptr), c.null_result);
        EXPECT_EQ(c.run(m_list, ""), c.empty_result);
        EXPECT_EQ(m_list.GetEntryCount(), 1u);
        EXPECT_EQ(StateOf("C:\\kept.exe"), State::Released);
    }
    // A missing output gives the same -1 as a missing path, even though this path is listed.
    EXPECT_EQ(m_list.GetEntry("C:\\kept.exe", nullptr), -1);
}

// A path of blanks alone gets the -2 of an empty one. Blanks around or inside a real name are part
// of it and are neither trimmed nor joined: " C:\\a  b.exe " is found only with its blanks, and
// "C:\\a b.exe" is a different path.
TEST_F(BlackListModelTest, PathOfWhiteSpaceAloneIsRefused) {
    for (const char* path : {" ", "   ", "\t", " \t \r\n"}) {
        EXPECT_EQ(m_list.AddEntry(path, "Threat.A"), -2) << '[' << path << ']';
    }
    EXPECT_EQ(m_list.GetEntryCount(), 0u);
    EXPECT_EQ(m_list.AddEntry(" C:\\a  b.exe ", "Threat.A"), 0);
    EXPECT_EQ(StateOf(" C:\\a  b.exe "), State::Blocked);
    EXPECT_EQ(StateOf("C:\\a b.exe"), State::Absent);
}

// Only a name without any visible character is replaced. Others are stored untouched, with their
// outer blanks and even with the "%@" that the list text uses as its separator.
TEST_F(BlackListModelTest, MissingOrBlankThreatNamesBecomeUnknown) {
    struct Case {
        const char* given;
        const char* stored;
    } cases[] = {
        {nullptr, "Unknown"}, {"", "Unknown"},        {"   ", "Unknown"},
        {" \t ", "Unknown"},  {"W32.Bad", "W32.Bad"}, {"  W32.Bad  x ", "  W32.Bad  x "},
        {"a%@b", "a%@b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given ? c.given : "(null)");
        m_list.Clear();
        ASSERT_EQ(m_list.AddEntry("C:\\x.exe", c.given), 0);
        BlackListEntry entry = EntryOf("C:\\x.exe");
        EXPECT_EQ(entry.m_threat_name, c.stored);
        EXPECT_FALSE(entry.m_released);
        // The stamp is 14 characters long, the length of the "20000101000000" used further down.
        EXPECT_EQ(entry.m_detection_time.size(), 14u);
    }
}

TEST_F(BlackListModelTest, AddingABlockedPathAgainKeepsItsFirstRecord) {
    ASSERT_EQ(m_list.AddEntry("C:\\x.exe", "First"), 0);
    BlackListEntry first = EntryOf("C:\\x.exe");
    // The 0 says that the path is blocked, not that the new threat name was taken.
    EXPECT_EQ(m_list.AddEntry("C:\\x.exe", "Second"), 0);
    BlackListEntry again = EntryOf("C:\\x.exe");
    EXPECT_EQ(again.m_threat_name, "First");
    EXPECT_EQ(again.m_detection_time, first.m_detection_time);
    EXPECT_EQ(m_list.GetEntryCount(), 1u);
}

// Windows names are case-blind: an entry answers to every spelling of its path, in every
// operation, and keeps the spelling it was first recorded under.
TEST_F(BlackListModelTest, EverySpellingOfAPathReachesItsEntry) {
    // Mixed case on purpose: a list that stored its keys in upper or lower case would fail the
    // comparison with the stored key below.
    const char* kFirst = "C:\\Dir\\Tool.exe";
    const char* spellings[] = {"C:\\Dir\\Tool.exe", "c:\\dir\\tool.exe", "C:\\DIR\\TOOL.EXE",
                               "c:\\dIr\\tOOl.eXe"};
    struct Case {
        const char* operation;
        Operation run;
        State from;
        int32_t result;
        State to;
    } cases[] = {
        {"AddEntry", kAdd, State::Blocked, 0, State::Blocked},
        {"AddEntry", kAdd, State::Released, -4, State::Released},
        {"ReleaseEntry", kRelease, State::Blocked, 0, State::Released},
        {"RemoveBlockedEntry", kRemoveBlocked, State::Blocked, 0, State::Absent},
        {"RemoveBlockedEntry, release", kReleaseViaRemove, State::Blocked, 1, State::Released},
        {"RemoveReleasedEntry", kRemoveReleased, State::Released, 0, State::Absent},
        {"RemoveReleasedEntry, block", kBlockViaRemove, State::Released, 1, State::Blocked},
        {"RecordDetection",
         [](BlackListManager& l, const char* p) { return l.RecordDetection(p, "Threat.B"); },
         State::Blocked, 0, State::Blocked},
        {"RecordDetection, released for it",
         [](BlackListManager& l, const char* p) { return l.RecordDetection(p, "Threat.A"); },
         State::Released, 1, State::Released},
    };
    // Nine cases with four spellings make 36 rounds. Each begins with a fresh entry under the
    // first spelling, because the operation before may have moved or erased it.
    for (const Case& c : cases) {
        for (const char* spelling : spellings) {
            SCOPED_TRACE(std::string(c.operation) + " from " + Name(c.from) + " as " + spelling);
            m_list.Clear();
            Put(kFirst, c.from);
            EXPECT_EQ(c.run(m_list, spelling), c.result);
            // The outcome has to show under the other spellings too, not only under the one the
            // operation was called with.
            for (const char* other : spellings) EXPECT_EQ(StateOf(other), c.to) << other;
            EXPECT_EQ(m_list.GetEntryCount(), c.to == State::Absent ? 0u : 1u);
            if (c.to != State::Absent) {
                // The list holds this single entry, so begin() is the one. The temporary share
                // lives until the end of the statement, long enough for the comparison.
                EXPECT_EQ(m_list.ShareEntries()->begin()->first, kFirst);
                BlackListEntry entry = EntryOf(spelling);
                EXPECT_EQ(entry.m_threat_name, "Threat.A");
            }
        }
    }
}

// The rule folds letters only: names that differ in anything else stay apart.
TEST_F(BlackListModelTest, NamesThatDifferBeyondCaseStayApart) {
    // In ASCII "@" and "`" lie 32 apart, as do "[" and "{", just like "A" and "a". A fold that
    // changed that bit without first checking for a letter would merge these pairs. The last two
    // names differ only by a trailing blank, which counts as well.
    const char* names[] = {"C:\\a_b.exe", "C:\\a-b.exe", "C:\\a@b.exe", "C:\\a`b.exe",
                           "C:\\a[b.exe", "C:\\a{b.exe", "C:\\ab.exe",  "C:\\ab.exe "};
    for (const char* name : names) ASSERT_EQ(m_list.AddEntry(name, "T"), 0) << name;
    EXPECT_EQ(m_list.GetEntryCount(), std::size(names));
    EXPECT_EQ(StateOf("c:\\A@B.EXE"), State::Blocked);
    EXPECT_EQ(StateOf("c:\\a^b.exe"), State::Absent);
}

// A path that is not listed answers 1, not a negative code, because the request itself was valid.
// The output is then reset only in part: the detection time keeps what the caller had in it, so it
// must not be read as a sign that something was found.
TEST_F(BlackListModelTest, GetEntryCopiesTheRecordOrResetsStateAndThreatWhenAbsent) {
    ASSERT_EQ(m_list.AddEntry("C:\\x.exe", "Threat.A"), 0);
    ASSERT_EQ(m_list.ReleaseEntry("C:\\x.exe"), 0);
    BlackListEntry found;
    ASSERT_EQ(m_list.GetEntry("C:\\x.exe", &found), 0);
    EXPECT_TRUE(found.m_released);
    EXPECT_EQ(found.m_threat_name, "Threat.A");
    EXPECT_EQ(found.m_detection_time.size(), 14u);

    BlackListEntry missing;
    missing.m_released = true;
    missing.m_threat_name = "stale";
    missing.m_detection_time = "stale time";
    EXPECT_EQ(m_list.GetEntry("C:\\y.exe", &missing), 1);
    EXPECT_FALSE(missing.m_released);
    EXPECT_EQ(missing.m_threat_name, "");
    EXPECT_EQ(missing.m_detection_time, "stale time");
}

// In the list's order: case-blind, as the upper-cased names compare ("_" after the letters).
TEST_F(BlackListModelTest, SerializeListNamesExistingFilesInTheListsOrder) {
    // "a-gone.exe" is left out of the set on purpose: it is listed, but its file does not exist.
    m_files = {"b.exe", "C.exe", "_.exe"};
    ASSERT_EQ(m_list.AddEntry("b.exe", "T.A"), 0);
    ASSERT_EQ(m_list.AddEntry("C.exe", "T.B"), 0);
    ASSERT_EQ(m_list.AddEntry("_.exe", "T.D"), 0);
    ASSERT_EQ(m_list.AddEntry("a-gone.exe", "T.C"), 0);
    ASSERT_EQ(m_list.ReleaseEntry("C.exe"), 0);

    // A record is "%@" path, "%@" 0 or 1 for released, "%@" threat name. Compared in upper case
    // the order is B, C, "_". Plain byte order would give C, "_", b instead, since "_" lies
    // between the upper and lower case letters.
    EXPECT_EQ(Serialized(), "%@b.exe%@0%@T.A%@C.exe%@1%@T.B%@_.exe%@0%@T.D");
    // The missing file is left out of the text only; its entry stays in the list.
    EXPECT_EQ(m_list.GetEntryCount(), 4u);
}

// The clients read the list text with the reader that sits beside its writer: what the list
// says is what they see, blanks and all.
TEST_F(BlackListModelTest, ListTextReadsBackAsTheListsEntries) {
    // The entries stand in list order, because the results are compared by index. The blanks
    // around " T.A " must come through both writer and reader.
    const struct {
        const char* path;
        const char* threat;
        bool released;
    } entries[] = {{"C:\\a b.exe", " T.A ", false}, {"C:\\x.exe", "T.X", true}};
    for (const auto& entry : entries) {
        m_files.insert(entry.path);
        ASSERT_EQ(m_list.AddEntry(entry.path, entry.threat), 0);
        if (entry.released) {
            ASSERT_EQ(m_list.ReleaseEntry(entry.path), 0);
        }
    }
    std::vector<ListedFile> read;
    ASSERT_TRUE(ParseListReply(Serialized(), &read));
    // Fatal on purpose: the loop uses the same index for both sequences, so a longer result would
    // run past the end of entries.
    ASSERT_EQ(read.size(), std::size(entries));
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].path, entries[i].path);
        EXPECT_EQ(read[i].threat_name, entries[i].threat);
        EXPECT_EQ(read[i].released, entries[i].released);
    }
    // An empty list gives "%@NULL", which the reader has to accept as a valid reply with no files.
    // The vector still holds the two entries read before, so this also shows that the reader
    // empties it.
    m_list.Clear();
    ASSERT_TRUE(ParseListReply(Serialized(), &read));
    EXPECT_TRUE(read.empty());
}

// "%@NULL" stands both for an empty list and for one whose files are all gone, so the text alone
// does not tell a client whether entries exist.
TEST_F(BlackListModelTest, SerializeListWithNothingToNameGivesNull) {
    EXPECT_EQ(Serialized(), "%@NULL");
    ASSERT_EQ(m_list.AddEntry("gone-1.exe", "T.A"), 0);
    ASSERT_EQ(m_list.AddEntry("gone-2.exe", "T.B"), 0);
    EXPECT_EQ(Serialized(), "%@NULL");
    EXPECT_EQ(m_list.GetEntryCount(), 2u);
}

// Each call leaves out one output and supplies the other, so both null checks are tested on their
// own.
TEST_F(BlackListModelTest, SerializeListRefusesMissingOutputs) {
    char* text = reinterpret_cast<char*>(1);
    uint32_t length = 7;
    EXPECT_EQ(m_list.SerializeList(nullptr, &length), -1);
    EXPECT_EQ(m_list.SerializeList(&text, nullptr), -1);
}

TEST_F(BlackListModelTest, SerializeListChecksFilesWithoutHoldingTheLock) {
    ASSERT_EQ(m_list.AddEntry("C:\\a.exe", "T"), 0);
    // Another user of the list (a verdict) gets the lock while a file is being checked.
    auto other_got_lock = std::make_shared<std::atomic<bool>>(false);
    // The check runs inside SerializeList. If that held the lock, the second thread could not get
    // it before this callback returned, and a plain join would hang for good. Hence the wait is
    // bounded at 2000 rounds of at least 1 ms, about two seconds or more.
    m_list.SetFileCheck([&](const char*) {
        // The flag is captured as a shared_ptr by value, so it stays alive for a detached thread
        // that gets the lock only after this test has moved on.
        std::thread other([this, other_got_lock] {
            BlackListLock lock(&m_list);
            *other_got_lock = true;
        });
        for (int waited = 0; waited < 2000 && !*other_got_lock; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!*other_got_lock) {
            // Destroying a std::thread that is still joinable ends the program, so it has to be
            // detached before the early return.
            other.detach();  // still waiting for the lock this thread holds
            return false;
        }
        other.join();
        return true;
    });
    EXPECT_EQ(Serialized(), "%@C:\\a.exe%@0%@T");
    EXPECT_TRUE(*other_got_lock);
}

// A share handed out before a change keeps what it saw, while the list shows the change.
TEST_F(BlackListModelTest, EveryChangeLeavesAnEarlierShareAsItWas) {
    struct Case {
        const char* change;
        std::function<void(BlackListManager&)> apply;
        std::string after;  // the list text once changed
    };
    const std::string before = "%@C:\\a.exe%@0%@Threat.A%@C:\\b.exe%@1%@Threat.A";
    // The expected texts follow from the start state, a blocked and b released. Clearing flags and
    // erasing entries are both covered, because a share must be kept from changes to the entries
    // it points to as well as from changes to the container.
    const std::vector<Case> cases = {
        {"add", [](BlackListManager& l) { EXPECT_EQ(l.AddEntry("C:\\c.exe", "T"), 0); },
         before + "%@C:\\c.exe%@0%@T"},
        {"release", [](BlackListManager& l) { EXPECT_EQ(l.ReleaseEntry("C:\\a.exe"), 0); },
         "%@C:\\a.exe%@1%@Threat.A%@C:\\b.exe%@1%@Threat.A"},
        {"remove blocked",
         [](BlackListManager& l) { EXPECT_EQ(l.RemoveBlockedEntry("C:\\a.exe", false), 0); },
         "%@C:\\b.exe%@1%@Threat.A"},
        {"remove released",
         [](BlackListManager& l) { EXPECT_EQ(l.RemoveReleasedEntry("C:\\b.exe", false), 0); },
         "%@C:\\a.exe%@0%@Threat.A"},
        {"block again",
         [](BlackListManager& l) { EXPECT_EQ(l.RemoveReleasedEntry("C:\\b.exe", true), 1); },
         "%@C:\\a.exe%@0%@Threat.A%@C:\\b.exe%@0%@Threat.A"},
        {"clear", [](BlackListManager& l) { l.Clear(); }, "%@NULL"},
    };
    m_files = {"C:\\a.exe", "C:\\b.exe", "C:\\c.exe"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        m_list.Clear();
        Put("C:\\a.exe", State::Blocked);
        Put("C:\\b.exe", State::Released);
        // Taken after the setup and before the change; this order is what the test is about.
        std::shared_ptr<const BlackListEntries> share = m_list.ShareEntries();
        c.apply(m_list);
        EXPECT_EQ(Serialized(), c.after);
        ASSERT_EQ(share->size(), 2u);
        // "release" and "block again" alter a flag inside an entry. Had the list edited the entry
        // in place, the share would show the new flag here although its size was still 2.
        EXPECT_FALSE(ListedEntry(*share, "C:\\a.exe").m_released);
        EXPECT_TRUE(ListedEntry(*share, "C:\\b.exe").m_released);
    }
}

// The list text is of the list as it was when asked for, even when the list changes while its
// files are being checked.
TEST_F(BlackListModelTest, SerializeListIsOfOneStateWhileTheListChanges) {
    // Numbering from 100 keeps the names at three digits, so the order by text is also the order
    // by number and the expected text can be built in a simple loop.
    for (int i = 0; i < 50; ++i) Put(("C:\\f" + std::to_string(100 + i)).c_str(), State::Blocked);
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += "%@C:\\f" + std::to_string(100 + i) + "%@0%@Threat.A";
    int next = 0;
    m_list.SetFileCheck([&](const char*) {
        // Each check removes the next entry, releases the one after and adds one.
        BlackListLock lock(&m_list);
        m_list.RemoveBlockedEntry(("C:\\f" + std::to_string(100 + next)).c_str(), false);
        m_list.ReleaseEntry(("C:\\f" + std::to_string(101 + next)).c_str());
        m_list.AddEntry(("C:\\g" + std::to_string(next)).c_str(), "New");
        ++next;
        return true;
    });
    // The names "C:\\g..." added along the way must not appear, nor may a release or removal show:
    // the text is that of the 50 blocked entries present at the call.
    EXPECT_EQ(Serialized(), expected);
    // One check for each entry of the starting state, neither fewer because of removals nor more
    // because of additions.
    EXPECT_EQ(next, 50);
}

// What a list holds, in its order: path, released, threat name.
using Listing = std::vector<std::tuple<std::string, bool, std::string>>;
using Model = std::map<std::string, std::pair<bool, std::string>>;

// Walks the entries in the list's own order and copies the fields out, so that comparing two
// listings checks order and content together and does not depend on the entries living on.
Listing ListingOf(const BlackListEntries& entries) {
    Listing listing;
    for (const auto& [path, entry] : entries)
        listing.emplace_back(path, entry->m_released, entry->m_threat_name);
    return listing;
}

// The same form for the reference model. A std::map sorts by bytes, which agrees with the
// case-blind order of the list only because the model's keys differ in nothing but their digits.
Listing ListingOf(const Model& model) {
    Listing listing;
    for (const auto& [path, state] : model) listing.emplace_back(path, state.first, state.second);
    return listing;
}

// An overflow empties the list into an archive for the writer: a share of the full list (a
// listing, a save under way) still holds every entry as it was.
TEST_F(BlackListModelTest, AnOverflowLeavesAnEarlierShareAsItWas) {
    auto path = [](size_t i) { return "C:\\f" + std::to_string(10000 + i); };
    // The loop runs up to and including MAX_LIST_ENTRIES, which leaves one entry more than that
    // constant. This is the fullest state of the list; the next new path causes the overflow.
    for (size_t i = 0; i <= MAX_LIST_ENTRIES; ++i) Put(path(i).c_str(), State::Blocked);
    // One released entry, so that the overflow has something to carry over as well as something to
    // archive.
    ASSERT_EQ(m_list.ReleaseEntry(path(5).c_str()), 0);
    std::shared_ptr<const BlackListEntries> share = m_list.ShareEntries();
    const Listing before = ListingOf(*share);

    ASSERT_EQ(m_list.AddEntry("C:\\new.exe", "T"), 0);
    ASSERT_EQ(m_list.TakeOverflows().size(), 1u);
    EXPECT_EQ(m_list.GetEntryCount(), 2u) << "the released entry carried, and the new one";
    EXPECT_EQ(share->size(), MAX_LIST_ENTRIES + 1);
    // The size alone would not show an entry that was altered while being moved to the archive or
    // carried over.
    EXPECT_EQ(ListingOf(*share), before);
}

// Lists long enough for many chunks, grown and then shrunk by random changes (chunks split and
// merge), with shares taken all along: each share keeps exactly the state it was taken in, and
// finds each of its entries under any spelling.
TEST_F(BlackListModelTest, SharesKeepTheirStateWhileTheListGrowsAndShrinks) {
    constexpr int kPaths = 700;
    constexpr int kSteps = 6000;
    auto path = [](int i) { return "C:\\f" + std::to_string(1000 + i); };
    // A fixed seed, so that each run makes the same changes and a failure can be repeated.
    std::mt19937 random(42);
    Model model;
    // Each share is stored with a copy of the model from the same step, which is what it is later
    // compared with.
    std::deque<std::pair<std::shared_ptr<const BlackListEntries>, Model>> shares;
    // The ASSERT inside is allowed because the lambda returns nothing; it leaves only the lambda,
    // not the test.
    auto check = [](const BlackListEntries& share, const Model& expected) {
        EXPECT_EQ(ListingOf(share), ListingOf(expected));
        EXPECT_EQ(share.size(), expected.size());
        for (const auto& [key, state] : expected) {
            std::string spelling = key;
            // With a lower case drive letter the spelling differs from the stored key, so find has
            // to compare without case and still give back the key as first recorded.
            spelling[0] = 'c';
            const auto found = share.find(spelling);
            ASSERT_NE(found, share.end()) << spelling;
            EXPECT_EQ(found->first, key);
        }
        // This path sorts just before the lowest one in use and is never added, so it tests a
        // search that falls in front of the first entry.
        EXPECT_EQ(share.find("C:\\f0999"), share.end());
    };
    for (int step = 0; step < kSteps; ++step) {
        const std::string p = path(static_cast<int>(random() % kPaths));
        const auto listed = model.find(p);
        // Both flags are taken before the operation, since its result depends on the state the
        // path was in beforehand.
        const bool blocked = listed != model.end() && !listed->second.first;
        const bool released = listed != model.end() && listed->second.first;
        // Mostly adds in the first half, mostly removals in the second, so that chunks split
        // and later merge.
        const unsigned roll = random() % 10;
        const bool growing = step < kSteps / 2;
        // While growing, rolls 0 to 5 add, 6 releases, 7 blocks again, and 8 and 9 remove. In the
        // second half only 0 adds, 1 releases, 2 blocks again, and 3 to 9 remove.
        if (roll < (growing ? 6 : 1)) {
            const std::string threat = "T" + std::to_string(step);
            ASSERT_EQ(m_list.AddEntry(p.c_str(), threat.c_str()), released ? -4 : 0) << p;
            // The model changes only for a new path: adding a blocked one also answers 0 but keeps
            // its first threat name.
            if (listed == model.end()) model[p] = {false, threat};
        } else if (roll < (growing ? 7 : 2)) {
            ASSERT_EQ(m_list.ReleaseEntry(p.c_str()), blocked ? 0 : -3) << p;
            if (blocked) listed->second.first = true;
        } else if (roll < (growing ? 8 : 3)) {
            ASSERT_EQ(m_list.RemoveReleasedEntry(p.c_str(), true), released ? 1 : -3) << p;
            if (released) listed->second.first = false;
        } else {
            // Both removals are tried each time. A blocked path goes with the first call and makes
            // the second answer -3, a released one the other way round, and an absent path gets -3
            // twice.
            ASSERT_EQ(m_list.RemoveBlockedEntry(p.c_str(), false), blocked ? 0 : -3) << p;
            ASSERT_EQ(m_list.RemoveReleasedEntry(p.c_str(), false), released ? 0 : -3) << p;
            if (blocked || released) model.erase(p);
        }
        // A share every 40 steps. With twelve kept, the one from step 0 is checked and dropped at
        // step 480, so each has lived through hundreds of changes by then.
        if (step % 40 == 0) shares.emplace_back(m_list.ShareEntries(), model);
        // Some shares go while others stay, so chunks are both shared and freed again.
        if (shares.size() > 12) {
            check(*shares.front().first, shares.front().second);
            shares.pop_front();
        }
    }
    // The shares still held at the end have not been checked yet.
    for (const auto& [share, expected] : shares) check(*share, expected);
    check(*m_list.ShareEntries(), model);
    EXPECT_EQ(m_list.GetEntryCount(), model.size());
}

// A client lists the list while another thread changes it flat out: every list text is exactly
// one state the list passed through, and the last one holds every change.
TEST_F(BlackListModelTest, ListingsDuringChangesAreEachOfOneStateOfTheList) {
    constexpr int kPaths = 300;
    constexpr int kListings = 30;
    // A kept path and its extra differ only in the last letter, as in "C:\\f1000a" and
    // "C:\\f1000b", so the extra follows directly after its kept path in the list text.
    auto kept = [](int i) { return "C:\\f" + std::to_string(1000 + i) + "a"; };
    auto extra = [](int i) { return "C:\\f" + std::to_string(1000 + i) + "b"; };
    // Even rounds release the kept paths in order, each with an extra path added; odd rounds
    // block them again and remove the extras.
    auto text_after = [&](bool odd_round, int done) {
        // Builds the list text as it must be after the given number of steps in a round. With done
        // = 2, an even round has changed paths 0 and 1 only, while an odd round has put just those
        // two back and paths 2 to 299 are still changed.
        std::string text;
        for (int i = 0; i < kPaths; ++i) {
            const bool changed = odd_round ? i >= done : i < done;
            text += "%@" + kept(i) + (changed ? "%@1%@Threat.A" : "%@0%@Threat.A");
            if (changed) text += "%@" + extra(i) + "%@0%@X";
        }
        return text;
    };
    // Each file check gives the writer room to change the list in the middle of a listing.
    m_list.SetFileCheck([](const char*) {
        std::this_thread::yield();
        return true;
    });
    for (int i = 0; i < kPaths; ++i) Put(kept(i).c_str(), State::Blocked);
    // Settles the text format and the starting state before the second thread makes comparisons
    // harder to read.
    ASSERT_EQ(Serialized(), text_after(false, 0));

    std::atomic<int> listings{0};
    std::atomic<bool> writing{true};
    // Plain integers are enough: only the writer touches them while it runs, and this thread reads
    // them after join.
    int steps = 0, refused = 0;
    std::thread writer([&] {
        // Runs at least four full rounds, and longer if needed until enough listings have
        // finished, so that the listings really overlap with changes on a slow machine too.
        for (; steps < 4 * kPaths || listings < kListings; ++steps) {
            const int i = steps % kPaths;
            // Held over both changes of a step. Without it a listing could fall between them and
            // show a released path without its extra, a state that text_after does not know.
            BlackListLock lock(&m_list);
            // The second change is tried only if the first gave the expected result; a step that
            // failed in either is counted and reported after the join.
            const bool done = (steps / kPaths) % 2 == 0
                                  ? m_list.ReleaseEntry(kept(i).c_str()) == 0 &&
                                        m_list.AddEntry(extra(i).c_str(), "X") == 0
                                  : m_list.RemoveReleasedEntry(kept(i).c_str(), true) == 1 &&
                                        m_list.RemoveBlockedEntry(extra(i).c_str(), false) == 0;
            if (!done) ++refused;
        }
        writing = false;
    });
    int torn = 0;
    std::string first_torn;
    while (writing) {
        const std::string text = Serialized();
        size_t extras = 0;
        // Each extra's record ends in this text and no kept path's does, so the hits tell how far
        // the writer had come.
        for (size_t at = text.find("b%@0%@X"); at != std::string::npos;
             at = text.find("b%@0%@X", at + 1))
            ++extras;
        const int count = static_cast<int>(extras);
        // A given number of extras fits two states. With 100 of them, either an even round is 100
        // steps in, or an odd round is 200 steps in and has 100 left to undo. Any other text mixes
        // several states.
        if (text != text_after(false, count) && text != text_after(true, kPaths - count)) {
            if (torn++ == 0) first_torn = text;
        }
        // Counted once the text has been compared; the writer's loop waits for this number.
        ++listings;
    }
    writer.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(torn, 0) << first_torn;
    EXPECT_GE(listings, kListings);
    // The final state follows from the step count: after 1250 steps, for example, four rounds are
    // complete and the fifth, an even one, is 50 steps in.
    EXPECT_EQ(Serialized(), text_after((steps / kPaths) % 2 == 1, steps % kPaths));
}

// A name of exactly the maximum length is stored whole. One character more refuses the entry with
// -3 instead of cutting the name, and the change count stays, so the writer has nothing to save.
TEST_F(BlackListModelTest, ThreatNamesAboveTheBoundAreRefused) {
    const std::string at_bound(MAX_THREAT_NAME_LENGTH, 'T');
    ASSERT_EQ(m_list.AddEntry("C:\\a.exe", at_bound.c_str()), 0);
    EXPECT_EQ(EntryOf("C:\\a.exe").m_threat_name, at_bound);
    const uint64_t changes = m_list.GetChangeCount();
    EXPECT_EQ(m_list.AddEntry("C:\\b.exe", (at_bound + "T").c_str()), -3);
    EXPECT_EQ(StateOf("C:\\b.exe"), State::Absent);
    EXPECT_EQ(m_list.GetChangeCount(), changes);
}

TEST_F(BlackListModelTest, OverflowHandsTheDetectionsToTheWriterAndStartsAfresh) {
    auto path = [](int i) { return "p" + std::to_string(10000 + i); };
    for (int i = 0; i < 3001; ++i) ASSERT_EQ(m_list.AddEntry(path(i).c_str(), "T"), 0);
    ASSERT_EQ(m_list.ReleaseEntry(path(5).c_str()), 0);

    // A path already blocked changes nothing, even at 3001 entries.
    EXPECT_EQ(m_list.AddEntry(path(7).c_str(), "Other"), 0);
    EXPECT_EQ(m_list.GetEntryCount(), 3001u);
    // The overflow is set off by a path that is not blocked yet, not by the mere number of
    // entries.
    EXPECT_TRUE(m_list.TakeOverflows().empty());

    // A released path goes through the overflow too; as an administrator's decision it is
    // carried into the emptied list, so it stays released, and is no part of the archive.
    EXPECT_EQ(m_list.AddEntry(path(5).c_str(), "T"), -4);
    // Only the carried entry is left: the add was refused with -4, so it brought nothing new into
    // the emptied list.
    EXPECT_EQ(m_list.GetEntryCount(), 1u);
    EXPECT_EQ(StateOf(path(5).c_str()), State::Released);
    std::vector<BlackListManager::EntryMap> overflows = m_list.TakeOverflows();
    ASSERT_EQ(overflows.size(), 1u);
    // Of the 3001 entries, one was released and carried over, which leaves 3000 detections for the
    // archive.
    ASSERT_EQ(overflows[0].size(), 3000u);
    EXPECT_EQ(overflows[0].begin()->first, path(0));
    EXPECT_EQ(overflows[0].count(path(5)), 0u);
    // Taking hands the archives over, so a second call does not deliver them again.
    EXPECT_TRUE(m_list.TakeOverflows().empty());
}

// The flood of the field report: the list full of detections, an administrator blocks a clean
// file by hand, and one more detection overflows the list. The block, and every other decision
// of an administrator, stays.
TEST_F(BlackListModelTest, AnAdministratorsDecisionsSurviveAFloodOfDetections) {
    auto path = [](int i) { return "C:\\flood\\" + std::to_string(10000 + i); };
    // The count up to the overflow: 2999 detections and the block by hand make 3000, the commands
    // on listed paths add none, and the detection of path 2999 brings it to 3001.
    for (int i = 0; i < 2999; ++i) ASSERT_EQ(m_list.RecordDetection(path(i).c_str(), "T"), 0);
    ASSERT_EQ(m_list.AddAdministratorEntry("C:\\u\\tool.exe", "Blocked.By.Hand"), 0);
    // Detected first, then confirmed by an administrator: his decision from then on.
    ASSERT_EQ(m_list.AddAdministratorEntry(path(1).c_str(), "Confirmed"), 0);
    ASSERT_EQ(m_list.ReleaseEntry(path(2).c_str()), 0);
    ASSERT_EQ(m_list.ReleaseEntry(path(3).c_str()), 0);
    // Released and then blocked again: both steps are an administrator's, so the entry has to
    // survive although it looks like a plain blocked one.
    ASSERT_EQ(m_list.RemoveReleasedEntry(path(3).c_str(), true), 1);
    ASSERT_EQ(m_list.RecordDetection(path(2999).c_str(), "T"), 0);
    ASSERT_EQ(m_list.GetEntryCount(), 3001u);

    ASSERT_EQ(m_list.RecordDetection(path(3000).c_str(), "T"), 0);
    EXPECT_EQ(StateOf("C:\\U\\TOOL.EXE"), State::Blocked);
    EXPECT_EQ(EntryOf("C:\\u\\tool.exe").m_threat_name, "Blocked.By.Hand");
    EXPECT_EQ(StateOf(path(1).c_str()), State::Blocked);
    EXPECT_EQ(StateOf(path(2).c_str()), State::Released);
    EXPECT_EQ(StateOf(path(3).c_str()), State::Blocked);
    // A plain detection without any later decision goes to the archive and leaves the list.
    EXPECT_EQ(StateOf(path(0).c_str()), State::Absent);
    EXPECT_EQ(StateOf(path(3000).c_str()), State::Blocked);
    // Four decisions carried over, namely the tool and paths 1, 2 and 3, plus the detection that
    // caused the overflow. The archive below therefore holds 3001 - 4 = 2997.
    EXPECT_EQ(m_list.GetEntryCount(), 5u);

    std::vector<BlackListManager::EntryMap> overflows = m_list.TakeOverflows();
    ASSERT_EQ(overflows.size(), 1u);
    EXPECT_EQ(overflows[0].size(), 2997u) << "the detections alone";
    EXPECT_EQ(overflows[0].count("C:\\u\\tool.exe"), 0u);
}

// Detections never count as an administrator's, whatever path they name.
TEST_F(BlackListModelTest, OnlyTheCommandsMakeAnAdministratorsEntry) {
    // Takes a fresh share on each call, so it shows the mark as it is now and not as it was before
    // a command.
    auto by_administrator = [this](const char* path) {
        return ListedEntry(*m_list.ShareEntries(), path).m_by_administrator;
    };
    ASSERT_EQ(m_list.RecordDetection("C:\\d.exe", "T"), 0);
    ASSERT_EQ(m_list.AddEntry("C:\\e.exe", "T"), 0);
    EXPECT_FALSE(by_administrator("C:\\d.exe"));
    EXPECT_FALSE(by_administrator("C:\\e.exe"));
    // Another spelling of the detected path: the command has to mark the existing entry, which is
    // then read back under the first spelling.
    ASSERT_EQ(m_list.AddAdministratorEntry("C:\\D.EXE", "T"), 0);
    ASSERT_EQ(m_list.ReleaseEntry("C:\\e.exe"), 0);
    EXPECT_TRUE(by_administrator("C:\\d.exe"));
    EXPECT_TRUE(by_administrator("C:\\e.exe"));
}

// While the archives cannot be written the overflows stay in memory: past the bound a full list
// takes no new path, and takes them again once the writer caught up.
TEST_F(BlackListModelTest, PendingOverflowsAreBounded) {
    int next = 0;
    // The running number makes each name new, so each add raises the count by one and the loop
    // ends. Adding a name already listed would succeed without getting any further.
    auto fill = [&](size_t count) {
        while (m_list.GetEntryCount() < count) {
            ASSERT_EQ(m_list.AddEntry(("p" + std::to_string(next++)).c_str(), "T"), 0);
        }
    };
    // Nothing is taken in between, so each round leaves one more overflow waiting. After the extra
    // add the list holds just that one path, since plain detections are not carried over.
    for (size_t overflow = 0; overflow < MAX_PENDING_OVERFLOWS; ++overflow) {
        fill(MAX_LIST_ENTRIES + 1);
        ASSERT_EQ(m_list.AddEntry(("p" + std::to_string(next++)).c_str(), "T"), 0);
        ASSERT_EQ(m_list.GetEntryCount(), 1u);
    }
    fill(MAX_LIST_ENTRIES + 1);
    // Read with the list full and the waiting overflows at their bound: from here a refused path
    // must leave no trace.
    const uint64_t changes = m_list.GetChangeCount();
    EXPECT_EQ(m_list.AddEntry("one more", "T"), -6);
    EXPECT_EQ(m_list.RecordDetection("one more", "T"), -6);
    EXPECT_EQ(m_list.GetEntryCount(), MAX_LIST_ENTRIES + 1);
    EXPECT_EQ(m_list.GetChangeCount(), changes);
    // Paths already listed still answer.
    EXPECT_EQ(m_list.AddEntry(("p" + std::to_string(next - 1)).c_str(), "T"), 0);

    // Taking the overflows does not make room yet. They count against the bound until
    // OverflowsArchived reports them written, so a writer that took them but could not save them
    // still holds the list back.
    EXPECT_EQ(m_list.TakeOverflows().size(), MAX_PENDING_OVERFLOWS);
    EXPECT_EQ(m_list.AddEntry("one more", "T"), -6) << "taken is not archived";
    m_list.OverflowsArchived(1);
    // One archive reported as written is enough for one more overflow: the full list is emptied
    // and the new path is its only entry.
    EXPECT_EQ(m_list.AddEntry("one more", "T"), 0);
    EXPECT_EQ(m_list.GetEntryCount(), 1u);
}

// The longest path the list takes: a full list of such paths still fits the list text.
TEST_F(BlackListModelTest, PathsLongerThanTheBoundAreNeverListed) {
    // The prefix "C:\\" is three characters long, so the path has exactly the maximum length and
    // one more letter exceeds it.
    const std::string at_bound = "C:\\" + std::string(MAX_LIST_PATH_LENGTH - 3, 'a');
    const std::string beyond = at_bound + "a";
    // The three ways of adding share the same bound and the same -5.
    EXPECT_EQ(m_list.AddEntry(beyond.c_str(), "T"), -5);
    EXPECT_EQ(m_list.RecordDetection(beyond.c_str(), "T"), -5);
    EXPECT_EQ(m_list.AddAdministratorEntry(beyond.c_str(), "T"), -5);
    EXPECT_EQ(m_list.GetEntryCount(), 0u);
    EXPECT_EQ(m_list.AddEntry(at_bound.c_str(), "T"), 0);
    EXPECT_EQ(StateOf(at_bound.c_str()), State::Blocked);
}

TEST_F(BlackListModelTest, AFullListOfTheLongestEntriesFitsTheListText) {
    const std::string threat(MAX_THREAT_NAME_LENGTH, 'T');
    for (size_t i = 0; i <= MAX_LIST_ENTRIES; ++i) {
        std::string path = std::to_string(100000 + i);
        // The six-digit number in front keeps the names distinct, and the padding brings each to
        // exactly the longest length allowed.
        path += std::string(MAX_LIST_PATH_LENGTH - path.size(), 'p');
        ASSERT_EQ(m_list.AddEntry(path.c_str(), threat.c_str()), 0);
        // Without its name in the set the entry would be left out of the text and the expected
        // size missed.
        m_files.insert(path);
    }
    ASSERT_EQ(m_list.GetEntryCount(), MAX_LIST_ENTRIES + 1);
    // For each entry: 2 for the "%@" in front of the path, the path, 5 for "%@0%@", and the threat
    // name. The terminator is not counted.
    EXPECT_EQ(Serialized().size(),
              (MAX_LIST_ENTRIES + 1) * (2 + MAX_LIST_PATH_LENGTH + 5 + MAX_THREAT_NAME_LENGTH));
}

// An infection found on access: a new path is blocked, a blocked one stays as it is, and a
// released one stays released only for the threat it was released for.
TEST_F(BlackListModelTest, RecordedDetectionBlocksUnlessReleasedForThatThreat) {
    // The field new_time also says whether the change count must move, because a record that is
    // written gets a new stamp. In the last row the missing name becomes "Unknown", which is not
    // the threat the path was released for, so the path is blocked again.
    struct Case {
        const char* name;
        State from;
        const char* threat;
        int32_t result;
        State to;
        const char* threat_after;
        bool new_time;
    } cases[] = {
        {"new path", State::Absent, "Threat.B", 0, State::Blocked, "Threat.B", true},
        {"blocked", State::Blocked, "Threat.B", 0, State::Blocked, "Threat.A", false},
        {"released, same threat", State::Released, "Threat.A", 1, State::Released, "Threat.A",
         false},
        {"released, other threat", State::Released, "Threat.B", 0, State::Blocked, "Threat.B",
         true},
        {"released, no name", State::Released, nullptr, 0, State::Blocked, "Unknown", true},
    };
    const char* path = "C:\\infected.exe";
    const char* kOldTime = "20000101000000";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_list.Clear();
        Put(path, c.from);
        if (c.from != State::Absent) {
            // Gives the entry a time that no new stamp can have.
            const_cast<BlackListEntry&>(ListedEntry(*m_list.ShareEntries(), path))
                .m_detection_time = kOldTime;
        }
        const uint64_t changes = m_list.GetChangeCount();
        std::shared_ptr<const BlackListEntries> before = m_list.ShareEntries();

        EXPECT_EQ(m_list.RecordDetection(path, c.threat), c.result);
        EXPECT_EQ(StateOf(path), c.to);
        BlackListEntry entry = EntryOf(path);
        EXPECT_EQ(entry.m_threat_name, c.threat_after);
        EXPECT_EQ(entry.m_detection_time != kOldTime, c.new_time);
        EXPECT_EQ(entry.m_detection_time.size(), 14u);
        // The writer saves only what this count shows.
        EXPECT_EQ(m_list.GetChangeCount() != changes, c.new_time);
        EXPECT_EQ(m_list.GetEntryCount(), 1u);
        if (c.from != State::Absent) {
            // Blocking a released path again must give the list a new entry: the share taken
            // earlier still has to show it as released.
            EXPECT_EQ(ListedEntry(*before, path).m_released, c.from == State::Released)
                << "share changed";
        }
    }
}

TEST_F(BlackListModelTest, RecordedDetectionRefusesWhatAddEntryRefuses) {
    Put("C:\\released.exe", State::Released);
    const std::string too_long(MAX_THREAT_NAME_LENGTH + 1, 'T');
    EXPECT_EQ(m_list.RecordDetection(nullptr, "T"), -1);
    EXPECT_EQ(m_list.RecordDetection("", "T"), -2);
    EXPECT_EQ(m_list.RecordDetection("C:\\new.exe", too_long.c_str()), -3);
    // The length of the name is checked even for a listed path. The refused detection does not
    // block the released file, although its threat differs from the one it was released for.
    EXPECT_EQ(m_list.RecordDetection("C:\\released.exe", too_long.c_str()), -3);
    EXPECT_EQ(StateOf("C:\\released.exe"), State::Released);
    EXPECT_EQ(m_list.GetEntryCount(), 1u);
}

}  // namespace
