/*
 * Runs one BlackListManager under load from four worker threads and a fifth that keeps serializing
 * it, each thread taking a BlackListLock around its calls. The workers drive paths into states
 * fixed by the path's index, and the serializer parses every text it gets. Both count what is
 * wrong in atomics, which the test compares with zero once the threads are joined. The final list
 * must then equal a listing computed from the indexes alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blacklist/black_list_manager.h"
#include "scratch_folder.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kOwnPaths = 120;
constexpr int kSharedPaths = 40;

std::string OwnPath(int worker, int i) {
    return "w" + std::to_string(worker) + "-" + std::to_string(i) + ".exe";
}
std::string SharedPath(int i) { return "shared-" + std::to_string(i) + ".exe"; }

// (path, state digit) pairs of a list text.
std::vector<std::pair<std::string, std::string>> ParseListText(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 2;
    while (start <= text.size()) {
        size_t next = text.find("%@", start);
        if (next == std::string::npos) next = text.size();
        fields.push_back(text.substr(start, next - start));
        start = next + 2;
    }
    std::vector<std::pair<std::string, std::string>> entries;
    // Fields come in threes, and the third is left out here. An incomplete group at the end is
    // ignored: with 7 fields the loop takes the groups at 0 and 3 and stops at 6.
    for (size_t i = 0; i + 2 < fields.size(); i += 3)
        entries.emplace_back(fields[i], fields[i + 1]);
    return entries;
}

std::string SerializeUnderLock(BlackListManager& list) {
    BlackListLock lock(&list);
    char* text = nullptr;
    uint32_t length = 0;
    if (list.SerializeList(&text, &length) != 0) return "";
    std::string result(text, length);
    delete[] text;
    return result;
}

// Each worker adds its own paths and drives each into one final state, and races the others
// to add the shared paths.
void Work(BlackListManager& list, int worker, std::atomic<int>& faults) {
    // The lock is held for one operation only, so other threads may get in between two calls but
    // not within one.
    auto call = [&](auto operation) {
        BlackListLock lock(&list);
        return operation();
    };
    for (int i = 0; i < kOwnPaths; ++i) {
        const std::string path = OwnPath(worker, i);
        const char* p = path.c_str();
        if (call([&] { return list.AddEntry(p, "W.Own"); }) != 0) ++faults;
        // With 120 steps over 40 shared paths, a worker adds each of them three times, so adding a
        // listed path again must also return 0.
        if (call([&] { return list.AddEntry(SharedPath(i % kSharedPaths).c_str(), "W.Shared"); }) !=
            0) {
            ++faults;
        }
        // Final states by i % 4: 0 released, 1 released and then blocked again, 2 removed, 3 left
        // blocked. A remove call with true moves the entry to the other state and returns 1.
        switch (i % 4) {
            case 0:
                if (call([&] { return list.ReleaseEntry(p); }) != 0) ++faults;
                break;
            case 1:
                if (call([&] { return list.RemoveBlockedEntry(p, true); }) != 1) ++faults;
                if (call([&] { return list.RemoveReleasedEntry(p, true); }) != 1) ++faults;
                break;
            case 2:
                if (call([&] { return list.RemoveBlockedEntry(p, false); }) != 0) ++faults;
                break;
            default:
                break;
        }
        // The scanning path's pair of lookups sees exactly one state in one holding.
        bool one_state = call([&] {
            // A lookup returns 0 when the path is in that state and 1 otherwise, so two ones mean
            // the path is gone and unequal answers mean exactly one state.
            int released = list.LookupReleased(p);
            int blocked = list.LookupBlocked(p);
            return (i % 4 == 2) ? (released == 1 && blocked == 1) : (released != blocked);
        });
        if (!one_state) ++faults;
    }
}

TEST(BlackListConcurrencyTest, WorkersAndASerializerShareTheListThroughItsLock) {
    ScratchFolder folder;
    for (int w = 0; w < kWorkers; ++w) {
        for (int i = 0; i < kOwnPaths; ++i) ScratchFolder::Touch(OwnPath(w, i));
    }
    for (int i = 0; i < kSharedPaths; ++i) ScratchFolder::Touch(SharedPath(i));

    BlackListManager list;
    list.InitializeLock();
    std::atomic<int> faults{0};
    std::atomic<int> torn_snapshots{0};
    std::atomic<bool> done{false};

    std::thread serializer([&] {
        while (!done) {
            std::set<std::string> seen;
            for (const auto& [path, state] : ParseListText(SerializeUnderLock(list))) {
                if (!seen.insert(path).second || (state != "0" && state != "1")) ++torn_snapshots;
            }
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back(Work, std::ref(list), w, std::ref(faults));
    for (std::thread& worker : workers) worker.join();
    // Set only after the workers have finished, so that snapshots go on until their last change.
    done = true;
    serializer.join();

    EXPECT_EQ(faults, 0);
    EXPECT_EQ(torn_snapshots, 0);

    using Listing = std::set<std::pair<std::string, std::string>>;
    Listing expected;
    for (int w = 0; w < kWorkers; ++w) {
        for (int i = 0; i < kOwnPaths; ++i) {
            if (i % 4 != 2) expected.emplace(OwnPath(w, i), i % 4 == 0 ? "1" : "0");
        }
    }
    for (int i = 0; i < kSharedPaths; ++i) expected.emplace(SharedPath(i), "0");

    auto listed = ParseListText(SerializeUnderLock(list));
    // Checked on the vector because a set would hide an entry listed twice. Each worker leaves 90
    // of its 120 paths, so 4 * 90 + 40 makes 400 entries.
    EXPECT_EQ(listed.size(), expected.size());
    EXPECT_EQ(Listing(listed.begin(), listed.end()), expected);
    EXPECT_EQ(list.GetEntryCount(), expected.size());
}

}  // namespace
