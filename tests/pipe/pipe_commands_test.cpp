// Request text -> reply text against a real black list and a scripted filter connection.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blacklist/black_list_manager.h"
#include "pipe/pipe_commands.h"
#include "pipe/pipe_protocol.h"
#include "pipe_test_util.h"

namespace {

enum class State { kAbsent, kBlocked, kReleased };

// Fails InvalidateCacheEntry for paths containing "bad"; ScanAndDeleteFile succeeds only for
// paths containing "infected". Also notes whether the list's lock was free during each call,
// since the scanning threads must be able to take it meanwhile.
class ScriptedFilter : public OasvcFilterCommands {
public:
    explicit ScriptedFilter(BlackListManager* list) : m_list(list) {}

    int32_t InvalidateCacheEntry(const char* path) override {
        NoteLockState();
        invalidated.push_back(path);
        return std::string(path).find("bad") == std::string::npos ? 0 : -3;
    }
    int32_t ScanAndDeleteFile(const char* path) override {
        NoteLockState();
        scanned.push_back(path);
        return std::string(path).find("infected") != std::string::npos ? 0 : -4;
    }

    std::vector<std::string> invalidated;
    std::vector<std::string> scanned;
    bool lock_was_held = false;
    bool probe_lock = true;

private:
    void NoteLockState() {
        if (!probe_lock) return;
        std::thread probe([this] {
            if (m_list->m_lock.TryEnter()) {
                m_list->m_lock.Leave();
            } else {
                lock_was_held = true;
            }
        });
        probe.join();
    }

    BlackListManager* m_list;
};

class CommandsTest : public testing::Test {
protected:
    CommandsTest() : filter(&list) { list.InitializeLock(); }

    void SetUp() override {
        ASSERT_EQ(list.AddEntry("C:\\infected-blocked.exe", "T.A"), 0);
        ASSERT_EQ(list.AddEntry("C:\\infected-released.exe", "T.R"), 0);
        ASSERT_EQ(list.ReleaseEntry("C:\\infected-released.exe"), 0);
        ASSERT_EQ(list.AddEntry("C:\\kept.exe", "T.K"), 0);
    }

    std::string Run(const std::string& request, OasvcFilterCommands* use_filter) {
        OasvcCommandHandler handler(&list, use_filter);
        OasvcReply reply;
        int result = handler.DispatchRequest(request.c_str(), &reply);
        if (result != 0) {
            EXPECT_EQ(reply.Text(), "");
            return "%@1";
        }
        return std::string(reply.Text());
    }
    std::string Run(const std::string& request) { return Run(request, &filter); }

    State StateOf(const std::string& path) {
        if (list.LookupBlocked(path.c_str()) == 0) return State::kBlocked;
        if (list.LookupReleased(path.c_str()) == 0) return State::kReleased;
        return State::kAbsent;
    }

    BlackListManager list;
    ScriptedFilter filter;
};

const char kBlocked[] = "C:\\infected-blocked.exe";
const char kReleased[] = "C:\\infected-released.exe";
const char kKept[] = "C:\\kept.exe";

struct Row {
    std::string request;
    std::string reply;
    std::vector<std::pair<std::string, State>> after;
};

TEST_F(CommandsTest, RequestToReplyTable) {
    const std::string B = kBlocked, R = kReleased, K = kKept;
    const Row rows[] = {
        // query: either state, first argument only
        {"%@6%@" + B, "%@0%@T.A", {}},
        {"%@6%@" + R + "%@ignored", "%@0%@T.R", {}},
        {"%@6%@C:\\none.exe", "%@1", {}},
        {"%@6", "%@1", {}},
        {"%@6%@", "%@1", {}},
        // add
        {"%@7%@C:\\new.exe%@T.N", "%@0", {{"C:\\new.exe", State::kBlocked}}},
        {"%@7%@C:\\new.exe%@T.N%@extra", "%@0", {{"C:\\new.exe", State::kBlocked}}},
        {"%@ 7%@C:\\new.exe%@T.N", "%@0", {{"C:\\new.exe", State::kBlocked}}},
        {"%@7a%@C:\\new.exe%@T.N", "%@0", {{"C:\\new.exe", State::kBlocked}}},
        {"%@7%@C:\\new.exe", "%@1", {{"C:\\new.exe", State::kAbsent}}},
        {"%@7%@%@T.N", "%@1", {}},
        {"%@7%@C:\\new.exe%@", "%@1", {{"C:\\new.exe", State::kAbsent}}},
        {"%@7%@" + R + "%@T.X", "%@1", {{R, State::kReleased}}},
        {"%@7%@" + B + "%@T.X", "%@0", {{B, State::kBlocked}}},
        // the entry stands, but the driver could not forget a verdict that lets the file pass
        {"%@7%@C:\\bad.exe%@T.N", "%@1", {{"C:\\bad.exe", State::kBlocked}}},
        {"%@7", "%@1", {}},
        // release: every path, a failing invalidation fails the request but not the others
        {"%@2%@" + B, "%@0", {{B, State::kReleased}}},
        {"%@2%@C:\\bad.exe%@" + B, "%@1", {{B, State::kReleased}}},
        {"%@2%@" + B + "%@" + K, "%@0", {{B, State::kReleased}, {K, State::kReleased}}},
        {"%@2%@C:\\none.exe", "%@0", {}},
        {"%@2%@" + R, "%@0", {{R, State::kReleased}}},
        {"%@2", "%@1", {{B, State::kBlocked}}},
        // block again
        {"%@3%@" + R, "%@0", {{R, State::kBlocked}}},
        {"%@3%@C:\\bad.exe%@" + R, "%@1", {{R, State::kBlocked}}},
        {"%@3%@" + B, "%@0", {{B, State::kBlocked}}},
        {"%@3", "%@1", {{R, State::kReleased}}},
        // scan and delete: the listed entry goes in either state
        {"%@5%@" + B, "%@0", {{B, State::kAbsent}}},
        {"%@5%@" + R, "%@0", {{R, State::kAbsent}}},
        {"%@5%@" + K + "%@" + B, "%@1", {{K, State::kBlocked}, {B, State::kAbsent}}},
        {"%@5", "%@1", {}},
        // remove: first path only, the invalidation result does not matter
        {"%@9%@" + B, "%@0", {{B, State::kAbsent}}},
        {"%@9%@" + R + "%@" + B, "%@0", {{R, State::kAbsent}, {B, State::kBlocked}}},
        {"%@9%@C:\\bad.exe", "%@0", {}},
        {"%@9%@C:\\none.exe", "%@0", {}},
        {"%@9", "%@1", {}},
        // refused codes and texts that do not parse
        {"%@8", "%@1", {}},
        {"%@8%@" + B, "%@1", {{B, State::kBlocked}}},
        {"%@10", "%@1", {}},
        {"%@1", "%@1", {}},
        {"%@0", "%@1", {}},
        {"%@x%@" + B, "%@1", {}},
        {"6%@" + B, "%@1", {}},
        {"", "%@1", {}},  // a body of a single zero byte
        {"%@", "%@1", {}},
    };
    for (const Row& row : rows) {
        list.Clear();
        SetUp();
        EXPECT_EQ(Run(row.request), row.reply) << row.request;
        for (const auto& expected : row.after) {
            EXPECT_EQ(StateOf(expected.first), expected.second)
                << row.request << " -> " << expected.first;
        }
    }
    EXPECT_FALSE(filter.lock_was_held);
}

TEST_F(CommandsTest, ReleaseInvalidatesBeforeAndAfterTouchingTheList) {
    EXPECT_EQ(Run("%@2%@C:\\bad-first.exe%@" + std::string(kBlocked)), "%@1");
    EXPECT_EQ(filter.invalidated,
              (std::vector<std::string>{"C:\\bad-first.exe", kBlocked, kBlocked}));
    EXPECT_EQ(StateOf(kBlocked), State::kReleased);
}

// The driver's verdict cache as an access at the moment of each invalidation leaves it: the
// entry is dropped and the file scanned again at once, which caches the list's answer of that
// moment. After a command, the cached verdict must be the changed list's.
class RescanningFilter : public OasvcFilterCommands {
public:
    explicit RescanningFilter(BlackListManager* list) : m_list(list) {}

    int32_t InvalidateCacheEntry(const char* path) override {
        cached[path] = VerdictOf(path);
        return 0;
    }
    // The file is gone; a new file at its path would be scanned afresh.
    int32_t ScanAndDeleteFile(const char*) override { return 0; }

    // 2 denied as listed or found infected, 1 allowed as released, 6 clean.
    int VerdictOf(const std::string& path) {
        BlackListLock lock(m_list);
        if (m_list->LookupBlocked(path.c_str()) == 0) return 2;
        if (m_list->LookupReleased(path.c_str()) == 0) return 1;
        return path.find("infected") != std::string::npos ? 2 : 6;
    }

    std::map<std::string, int> cached;

private:
    BlackListManager* m_list;
};

TEST_F(CommandsTest, ListCommandsLeaveNoStaleCachedVerdict) {
    struct Case {
        const char* name;
        std::string request;
        std::string path;
        int verdict;
    };
    const Case cases[] = {
        {"release", "%@2%@" + std::string(kBlocked), kBlocked, 1},
        {"block", "%@3%@" + std::string(kReleased), kReleased, 2},
        {"add", "%@7%@C:\\clean.exe%@Manual", "C:\\clean.exe", 2},
        {"remove released", "%@9%@" + std::string(kReleased), kReleased, 2},
        {"remove added", "%@9%@" + std::string(kKept), kKept, 6},
        {"scan-delete released", "%@5%@" + std::string(kReleased), kReleased, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list.Clear();
        SetUp();
        RescanningFilter driver(&list);
        ASSERT_EQ(Run(c.request, &driver), "%@0");
        ASSERT_EQ(driver.VerdictOf(c.path), c.verdict);
        ASSERT_EQ(driver.cached.count(c.path), 1u);
        EXPECT_EQ(driver.cached[c.path], c.verdict);
    }
}

// Windows names are case-blind: a command that names a listed file in another case acts on its
// entry, and the list keeps the entry under its first spelling.
TEST_F(CommandsTest, EveryCommandFindsTheEntryUnderAnySpelling) {
    const std::string B = "c:\\infected-BLOCKED.EXE", R = "C:\\infected-RELEASED.Exe";
    const Row rows[] = {
        {"%@6%@" + B, "%@0%@T.A", {}},
        {"%@6%@" + R, "%@0%@T.R", {}},
        {"%@7%@" + B + "%@T.X", "%@0", {{kBlocked, State::kBlocked}}},
        {"%@7%@" + R + "%@T.X", "%@1", {{kReleased, State::kReleased}}},
        {"%@2%@" + B, "%@0", {{kBlocked, State::kReleased}}},
        {"%@3%@" + R, "%@0", {{kReleased, State::kBlocked}}},
        {"%@5%@" + B, "%@0", {{kBlocked, State::kAbsent}}},
        {"%@5%@" + R, "%@0", {{kReleased, State::kAbsent}}},
        {"%@9%@" + B, "%@0", {{kBlocked, State::kAbsent}}},
        {"%@9%@" + R, "%@0", {{kReleased, State::kAbsent}}},
    };
    for (const Row& row : rows) {
        list.Clear();
        SetUp();
        EXPECT_EQ(Run(row.request), row.reply) << row.request;
        for (const auto& expected : row.after) {
            EXPECT_EQ(StateOf(expected.first), expected.second)
                << row.request << " -> " << expected.first;
        }
        EXPECT_EQ(list.GetEntryCount(),
                  3u - (row.after.size() == 1 && row.after[0].second == State::kAbsent))
            << row.request;
        list.SetFileCheck([](const char*) { return true; });
        EXPECT_NE(Run("%@4").find(kKept), std::string::npos);
        EXPECT_EQ(Run("%@4").find("BLOCKED"), std::string::npos) << "first spelling kept";
    }
}

TEST_F(CommandsTest, ScanDeleteInvalidatesBeforeAndAfterTouchingTheList) {
    EXPECT_EQ(Run("%@5%@" + std::string(kBlocked)), "%@0");
    EXPECT_EQ(filter.invalidated, (std::vector<std::string>{kBlocked, kBlocked}));
    EXPECT_EQ(StateOf(kBlocked), State::kAbsent);
    // As for remove, a driver that cannot forget does not fail it: the file is gone.
    ASSERT_EQ(list.AddEntry("C:\\infected-bad.exe", "T"), 0);
    EXPECT_EQ(Run("%@5%@C:\\infected-bad.exe"), "%@0");
    EXPECT_EQ(StateOf("C:\\infected-bad.exe"), State::kAbsent);
}

// An 8.3 short name stands for the long name every access reports: a command expands it when
// the file exists, and refuses a short name that names nothing.
TEST_F(CommandsTest, ShortNamesAreExpandedOrRefused) {
    ScratchFolder folder;
    const std::string file = folder.MakeFile("a long file name.exe");
    char short_path[MAX_PATH];
    DWORD length = GetShortPathNameA(file.c_str(), short_path, MAX_PATH);
    ASSERT_GT(length, 0u);
    if (std::string(short_path).find('~') == std::string::npos)
        GTEST_SKIP() << "the file system gave no short name: " << short_path;
    list.Clear();
    ASSERT_EQ(Run("%@7%@" + std::string(short_path) + "%@Manual"), "%@0");
    ASSERT_EQ(list.GetEntryCount(), 1u);
    EXPECT_EQ(CompareAnsiPathsCaseBlind(list.ShareEntries()->begin()->first, file), 0)
        << list.ShareEntries()->begin()->first;
    EXPECT_EQ(Run("%@6%@" + std::string(short_path)), "%@0%@Manual");
    EXPECT_EQ(Run("%@2%@" + std::string(short_path)), "%@0");
    EXPECT_EQ(StateOf(file), State::kReleased);

    const std::string missing = folder.path() + "\\GONEFI~1.EXE";
    for (const char* code : {"2", "3", "5", "6", "9"})
        EXPECT_EQ(Run(std::string("%@") + code + "%@" + missing), "%@1") << code;
    EXPECT_EQ(Run("%@7%@" + missing + "%@T"), "%@1");
    EXPECT_EQ(list.GetEntryCount(), 1u);
    // A long name that merely holds a tilde is taken as it is.
    EXPECT_EQ(Run("%@7%@" + folder.path() + "\\backup~1 of the report.exe%@T"), "%@0");
}

// The audit trail names every path a request changed, also when another path of it failed.
TEST_F(CommandsTest, ChangedPathsAreThoseTheRequestChangedWhetherItSucceededOrNot) {
    const std::string B = kBlocked, R = kReleased, K = kKept;
    const struct {
        std::string request;
        std::string reply;
        std::vector<std::string> changed;
    } rows[] = {
        {"%@2%@C:\\bad-first.exe%@" + B, "%@1", {B}},
        {"%@2%@" + B + "%@C:\\unlisted.exe", "%@0", {B}},
        {"%@3%@" + R + "%@C:\\bad.exe", "%@1", {R}},
        {"%@3%@" + B, "%@0", {}},
        {"%@7%@C:\\bad-new.exe%@T", "%@1", {"C:\\bad-new.exe"}},
        {"%@7%@C:\\new.exe%@T", "%@0", {"C:\\new.exe"}},
        {"%@9%@C:\\unlisted.exe", "%@0", {}},
        {"%@9%@" + K, "%@0", {K}},
        {"%@5%@" + B + "%@C:\\clean.exe", "%@1", {B}},
        {"%@5%@C:\\infected-unlisted.exe", "%@0", {"C:\\infected-unlisted.exe"}},
        {"%@6%@" + K, "%@0%@T.K", {}},
    };
    for (const auto& row : rows) {
        list.Clear();
        SetUp();
        OasvcCommandHandler handler(&list, &filter);
        OasvcReply reply;
        const int result = handler.DispatchRequest(row.request.c_str(), &reply);
        EXPECT_EQ(result == 0 ? reply.Text() : "%@1", row.reply) << row.request;
        EXPECT_EQ(handler.ChangedPaths(), row.changed) << row.request;
    }
}

TEST_F(CommandsTest, AddKeepsFirstThreatName) {
    EXPECT_EQ(Run("%@7%@" + std::string(kBlocked) + "%@Other"), "%@0");
    EXPECT_EQ(Run("%@6%@" + std::string(kBlocked)), "%@0%@T.A");
}

TEST_F(CommandsTest, MissingFilterConnectionFailsOnlyTheCommandsThatNeedIt) {
    const std::string B = kBlocked;
    const std::pair<std::string, std::string> rows[] = {
        {"%@2%@" + B, "%@1"},         {"%@3%@" + B, "%@1"}, {"%@5%@" + B, "%@1"},
        {"%@7%@C:\\n.exe%@T", "%@1"}, {"%@9%@" + B, "%@1"}, {"%@6%@" + B, "%@0%@T.A"},
    };
    for (const auto& row : rows) EXPECT_EQ(Run(row.first, nullptr), row.second) << row.first;
    EXPECT_EQ(StateOf(B), State::kBlocked);
    EXPECT_EQ(StateOf("C:\\n.exe"), State::kAbsent);
}

TEST_F(CommandsTest, MissingBlackListFailsEverything) {
    OasvcCommandHandler handler(nullptr, &filter);
    for (const char* request : {"%@4", "%@6%@C:\\a.exe", "%@9%@C:\\a.exe"}) {
        OasvcReply reply;
        EXPECT_NE(handler.DispatchRequest(request, &reply), 0) << request;
        EXPECT_EQ(reply.Text(), "");
    }
    EXPECT_TRUE(filter.invalidated.empty());
}

TEST_F(CommandsTest, ListShowsOnlyEntriesWhoseFilesExist) {
    list.Clear();
    EXPECT_EQ(Run("%@4"), "%@NULL");
    ScratchFolder folder;
    std::string present = folder.MakeFile("present.exe");
    std::string released = folder.MakeFile("released.exe");
    list.AddEntry(present.c_str(), "T.P");
    list.AddEntry(released.c_str(), "T.R");
    list.ReleaseEntry(released.c_str());
    list.AddEntry((folder.path() + "\\gone.exe").c_str(), "T.G");
    EXPECT_EQ(Run("%@4%@ignored"), "%@" + present + "%@0%@T.P" + "%@" + released + "%@1%@T.R");
    EXPECT_EQ(list.GetEntryCount(), 3u);
}

TEST_F(CommandsTest, ListChecksFilesWhileTheScannersCanTakeTheLock) {
    bool lock_was_free = true;
    list.SetFileCheck([&](const char*) {
        std::thread probe([&] {
            if (list.m_lock.TryEnter()) {
                list.m_lock.Leave();
            } else {
                lock_was_free = false;
            }
        });
        probe.join();
        return true;
    });
    EXPECT_EQ(Run("%@4"),
              "%@C:\\infected-blocked.exe%@0%@T.A%@C:\\infected-released.exe%@1%@T.R"
              "%@C:\\kept.exe%@0%@T.K");
    EXPECT_TRUE(lock_was_free);
}

// The newer clients' forms: the suite's replies above are unchanged, these add the state, the
// detection time and the listed spelling, and tell an unlisted path from a refusal.
TEST_F(CommandsTest, EntryQueryAndTimedListGiveTheDetectionTime) {
    BlackListEntry blocked;
    {
        BlackListLock lock(&list);
        ASSERT_EQ(list.GetEntry(kBlocked, &blocked), 0);
    }
    ASSERT_EQ(blocked.m_detection_time.size(), 14u);
    const std::string time = blocked.m_detection_time;
    const struct {
        std::string request;
        std::string reply;
    } rows[] = {
        // any spelling finds the entry; the reply names the spelling the list keeps
        {"%@26%@c:\\INFECTED-BLOCKED.EXE", std::string("%@0%@") + kBlocked + "%@0%@T.A%@" + time},
        {"%@26%@C:\\none.exe", "%@NULL"},
        {"%@26", "%@1"},
        {"%@26%@", "%@1"},
        // a short name that names no file is refused, not "not listed"
        {"%@26%@C:\\NOSUCH~1.EXE", "%@1"},
    };
    for (const auto& row : rows) EXPECT_EQ(Run(row.request), row.reply) << row.request;

    ListedFile entry;
    ASSERT_TRUE(ParseEntryReply(Run(std::string("%@26%@") + kReleased), &entry));
    EXPECT_EQ(entry.path, kReleased);
    EXPECT_TRUE(entry.released);
    EXPECT_EQ(entry.threat_name, "T.R");
    EXPECT_FALSE(ParseEntryReply("%@NULL", &entry));
    EXPECT_FALSE(ParseEntryReply("%@0%@T.A", &entry));

    list.SetFileCheck([](const char* path) { return std::string(path) != kKept; });
    std::vector<ListedFile> entries;
    ASSERT_TRUE(ParseListReply(Run("%@24"), &entries, true));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, kBlocked);
    EXPECT_EQ(entries[0].detection_time, time);
    EXPECT_EQ(entries[1].path, kReleased);
    EXPECT_EQ(entries[1].detection_time.size(), 14u);
    // the suite's list reply keeps three fields an entry
    EXPECT_EQ(Run("%@4"), std::string("%@") + kBlocked + "%@0%@T.A%@" + kReleased + "%@1%@T.R");
}

TEST_F(CommandsTest, ListOfOnlyGoneFilesIsNull) {
    EXPECT_EQ(Run("%@4"), "%@NULL");  // the fixture's C:\ paths do not exist
    EXPECT_EQ(list.GetEntryCount(), 3u);
}

// Arbitrary request bytes, many of them near-valid, must never crash and must leave the list in
// a state where every path has at most one entry and the list still serialises.
TEST_F(CommandsTest, ArbitraryRequestsKeepTheListConsistent) {
    filter.probe_lock = false;  // one probe thread per call would dominate the run
    std::mt19937 random(20261216);
    const std::vector<std::string> paths = {
        kBlocked, kReleased, kKept, "C:\\bad.exe", "C:\\infected-new.exe", "", "%@", "C:\\a%@b"};
    const std::string alphabet = "%@0123456789 -+xC:\\.exe\t";
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    std::set<std::string> touched(paths.begin(), paths.end());
    for (int i = 0; i < 4000; ++i) {
        std::string request;
        if (pick(3) == 0) {
            size_t size = pick(40);
            for (size_t k = 0; k < size; ++k) {
                request +=
                    pick(4) == 0 ? static_cast<char>(random()) : alphabet[pick(alphabet.size())];
            }
        } else {
            request = "%@" + std::to_string(static_cast<int>(pick(12)) - 1);
            size_t arguments = pick(4);
            for (size_t k = 0; k < arguments; ++k) request += "%@" + paths[pick(paths.size())];
        }
        std::string reply = Run(request);
        ASSERT_FALSE(reply.empty()) << request;
        for (const std::string& argument : SplitRequestArguments(request.c_str(), 8)) {
            touched.insert(argument);
        }
    }
    BlackListLock lock(&list);
    for (const std::string& path : touched) {
        if (path.empty()) continue;
        bool blocked = list.LookupBlocked(path.c_str()) == 0;
        bool released = list.LookupReleased(path.c_str()) == 0;
        EXPECT_FALSE(blocked && released) << path;
        BlackListEntry entry;
        EXPECT_EQ(list.GetEntry(path.c_str(), &entry), blocked || released ? 0 : 1) << path;
        if (blocked || released) {
            EXPECT_EQ(entry.m_released, released) << path;
        }
    }
    char* text = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(list.SerializeList(&text, &length), 0);
    delete[] text;
}

}  // namespace
