// The black list's own cost on top of the store and of the file checks it must make: a full
// list (3001 entries, every file present) saved, loaded and turned into the list text; and how
// long a change holds the list's lock, which every decision needs, while a list request or a
// save holds a share of the entries.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_report.h"
#include "blacklist/black_list_manager.h"
#include "encrypted_file_manager.h"

namespace {

constexpr int kEntries = MAX_LIST_ENTRIES + 1;
constexpr int kRuns = 20;
// Timed changes a side, in turns of kChangesPerTurn, order ABBA.
constexpr int kChanges = 4000;
constexpr int kChangesPerTurn = 100;

// Starting at 100000 keeps every name the same length, from infected-100000.exe to
// infected-103000.exe. The names are relative, so they depend on the current directory.
std::string PathOf(int i) { return "infected-" + std::to_string(100000 + i) + ".exe"; }

// Creates an empty file, so that the list's check for the entry's file finds one.
void Touch(const std::string& name) {
    HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

// Returns a raw pointer from new, which the caller must hand to an owner. Empty contents are not
// set at all.
DataBlock* Block(const char* name, uint32_t id, const std::string& contents = "") {
    auto* block = new DataBlock;
    block->SetName(name);
    block->SetId(id);
    block->SetEncrypted(false);
    if (!contents.empty()) block->SetContents(contents);
    return block;
}

// The tree SaveToFile builds for the same list, made once up front.
std::unique_ptr<DataBlock> ListTree(BlackListManager& list) {
    // The shape is container, BL, then one BLE for each entry, with ids from 1 to 3001. Each BLE
    // holds four text blocks: path, released flag, threat name and detection time.
    std::unique_ptr<DataBlock> root(Block("container", 1));
    DataBlock* bl = Block("BL", 1);
    for (int i = 0; i < kEntries; ++i) {
        BlackListEntry entry;
        list.GetEntry(PathOf(i).c_str(), &entry);
        DataBlock* ble = Block("BLE", i + 1);
        ble->AddChild(Block("T1", 1, PathOf(i)));
        ble->AddChild(Block("T2", 2, entry.m_released ? "TRUE" : "FALSE"));
        ble->AddChild(Block("T3", 3, entry.m_threat_name));
        ble->AddChild(Block("T4", 4, entry.m_detection_time));
        bl->AddChild(ble);
    }
    root->AddChild(bl);
    return root;
}

// The list text built from the same entries without asking whether their files exist.
std::string TextWithoutSearches(BlackListManager& list) {
    std::string text;
    for (int i = 0; i < kEntries; ++i) {
        BlackListEntry entry;
        // The lookup of each entry is part of the measured baseline, not only the appending of
        // text.
        list.GetEntry(PathOf(i).c_str(), &entry);
        AppendListTextEntry(&text, PathOf(i), entry.m_released, entry.m_threat_name);
    }
    return text;
}

// One change (an entry released, or blocked again), timed alone under the lock; with share_out
// the first change after a share is taken, as a list request or a save holds one. Adds the
// microseconds to *total; false when the change was refused.
bool TimeChange(BlackListManager& list, const std::string& path, bool share_out, double* total) {
    BlackListLock lock(&list);
    auto share = share_out ? list.ShareEntries() : nullptr;
    const char* p = path.c_str();
    const auto start = std::chrono::steady_clock::now();
    const bool done = list.LookupReleased(p) == 0 ? list.RemoveReleasedEntry(p, true) == 1
                                                  : list.ReleaseEntry(p) == 0;
    *total +=
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return done;
}

}  // namespace

int main() {
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    const std::string folder =
        std::string(temp) + "qor-bench-blacklist-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), nullptr);
    SetCurrentDirectoryA(folder.c_str());

    BlackListManager list;
    list.InitializeLock();
    for (int i = 0; i < kEntries; ++i) {
        Touch(PathOf(i));
        list.AddEntry(PathOf(i).c_str(), "Trojan.Generic.Bench");
        if (i % 5 == 0) list.ReleaseEntry(PathOf(i).c_str());
    }
    std::unique_ptr<DataBlock> tree = ListTree(list);
    unsigned char key[32] = {};
    unsigned char iv[16] = {};
    EncryptionParams params;
    params.SetType(CIPHER_AES_256_CBC).SetKey(key).SetKeyLength(32).SetIv(iv).SetIvLength(16);

    int failures = 0;
    const double save = qor_bench::TimeRuns(kRuns, [&] { failures += list.SaveToFile("a.qql"); });
    const double store_save = qor_bench::TimeRuns(kRuns, [&] {
        EncryptedFileManager store;
        failures += store.Save("b.qql", tree.get(), params) != 0;
    });
    BlackListManager loaded;
    loaded.InitializeLock();
    const double load = qor_bench::TimeRuns(kRuns, [&] {
        failures += loaded.LoadFromFile("a.qql") != 0 || loaded.GetEntryCount() != kEntries;
    });
    const double store_load = qor_bench::TimeRuns(kRuns, [&] {
        EncryptedFileManager store;
        failures += store.Load("b.qql", params) != 0;
    });
    size_t baseline_length = 0;
    const double serialize = qor_bench::TimeRuns(kRuns, [&] {
        char* text = nullptr;
        uint32_t length = 0;
        failures += list.SerializeList(&text, &length) != 0;
        delete[] text;
    });
    const double build_text =
        qor_bench::TimeRuns(kRuns, [&] { baseline_length += TextWithoutSearches(list).size(); });

    double shared_changes = 0, unshared_changes = 0;
    for (int turn = 0; turn < kChanges / kChangesPerTurn; ++turn) {
        const bool share_out = turn % 4 == 0 || turn % 4 == 3;
        for (int i = 0; i < kChangesPerTurn; ++i) {
            // Spread over the list, so the changes meet every part of it.
            const std::string path = PathOf((turn * kChangesPerTurn + i) * 37 % kEntries);
            failures +=
                !TimeChange(list, path, share_out, share_out ? &shared_changes : &unshared_changes);
        }
    }

    SetCurrentDirectoryA(temp);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (failures != 0 || baseline_length == 0) {
        std::fprintf(stderr, "%d runs failed\n", failures);
        return 1;
    }
    qor_bench::Report("blacklist_save_3001", save * 1000 / kRuns, store_save * 1000 / kRuns, "ms",
                      "<= 1.5x the store alone");
    qor_bench::Report("blacklist_load_3001", load * 1000 / kRuns, store_load * 1000 / kRuns, "ms",
                      "<= 3x the store alone");
    qor_bench::Report("blacklist_serialize_3001", serialize * 1000 / kRuns,
                      build_text * 1000 / kRuns, "ms",
                      "info: one file check per entry, outside the list lock");
    qor_bench::Report("blacklist_change_with_share_out_3001", shared_changes / (kChanges / 2),
                      unshared_changes / (kChanges / 2), "us",
                      "info: the lock hold of a change while a share is out");
    return 0;
}
