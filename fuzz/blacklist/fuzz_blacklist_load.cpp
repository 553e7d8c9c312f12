// Arbitrary bytes as the black-list file, read through the store the way the list reads it: the
// first block under the root is the list, each child with four fields is an entry whose fields
// are told apart by id, and a second entry for a path ends the load. Whatever loads is written
// back in the list's own form and read again: a list of plain paths must come back whole, and
// plain values unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "encrypted_file_manager.h"

namespace {

// Missing cipher settings read as zero bytes; no block of the list is enciphered anyway.
const unsigned char kKey[32] = {};
const unsigned char kIv[16] = {};

constexpr int kEntryFieldCount = 4;
const char kEmptyContents[] = "NULL";
const char kNoTime[] = "00000000000000";

struct Entry {
    bool released = false;
    std::string threat;
    std::string time;
};
using EntryMap = std::map<std::string, Entry>;

std::string WorkFile(const char* suffix) {
    return "/tmp/fuzz_blacklist_" + std::to_string(getpid()) + suffix;
}

bool WriteFile(const std::string& name, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

EncryptionParams ListParams() {
    EncryptionParams params;
    params.SetType(CIPHER_AES_256_CBC).SetKey(kKey).SetKeyLength(32).SetIv(kIv).SetIvLength(16);
    return params;
}

// Walks a block's children and checks what the list's loader relies on: ascending ids, as many
// as GetChildCount says.
template <typename Visit>
void WalkChildren(DataBlock* block, Visit visit) {
    int count = 0;
    uint32_t last_id = 0;
    for (DataBlock* child = block->GetFirstChild(); child; child = block->GetNextChild()) {
        if (child->GetId() <= last_id) std::abort();
        last_id = child->GetId();
        ++count;
        visit(child);
    }
    if (count != block->GetChildCount()) std::abort();
}

void ReadEntry(DataBlock* block, std::string* path, Entry* entry) {
    WalkChildren(block, [&](DataBlock* field) {
        std::string contents;
        field->GetContents(contents);
        switch (field->GetId()) {
            case 1:
                *path = contents;
                break;
            case 2:
                entry->released = contents == "TRUE";
                break;
            case 3:
                entry->threat = contents;
                break;
            case 4:
                entry->time = contents;
                break;
            default:
                break;
        }
    });
}

// 0 loaded, -1 unreadable, -2 no list block, -5 a path twice (entries then empty).
int LoadList(const std::string& name, EntryMap* entries) {
    entries->clear();
    EncryptedFileManager store;
    if (store.Load(name.c_str(), ListParams()) != ENCRYPTED_FILE_OK) return -1;
    DataBlock* list = store.GetRoot()->GetFirstChild();
    if (list == nullptr) return -2;
    int result = 0;
    // The entry walk runs inside the list walk: each block keeps its own position.
    WalkChildren(list, [&](DataBlock* block) {
        if (result != 0 || block->GetChildCount() != kEntryFieldCount) return;
        std::string path;
        Entry entry;
        ReadEntry(block, &path, &entry);
        if (!entries->emplace(path, entry).second) result = -5;
    });
    if (result != 0) entries->clear();
    return result;
}

std::unique_ptr<DataBlock> MakeBlock(const char* name, uint32_t id) {
    std::unique_ptr<DataBlock> block(new DataBlock);
    block->SetName(name);
    block->SetId(id);
    block->SetEncrypted(false);
    return block;
}

void AddField(DataBlock* parent, const char* name, uint32_t id, const std::string& contents,
              const char* when_empty) {
    std::unique_ptr<DataBlock> field = MakeBlock(name, id);
    field->SetContents(contents.empty() ? std::string(when_empty) : contents);
    if (parent->AddChild(field.get()) != DATA_BLOCK_OK) std::abort();
    field.release();
}

bool SaveList(const std::string& name, const EntryMap& entries) {
    std::unique_ptr<DataBlock> root = MakeBlock("container", 1);
    std::unique_ptr<DataBlock> list = MakeBlock("BL", 1);
    if (entries.empty()) list->SetContents(kEmptyContents);
    uint32_t id = 1;
    for (const auto& [path, entry] : entries) {
        std::unique_ptr<DataBlock> block = MakeBlock("BLE", id++);
        AddField(block.get(), "T1", 1, path, kEmptyContents);
        AddField(block.get(), "T2", 2, entry.released ? "TRUE" : "FALSE", "FALSE");
        AddField(block.get(), "T3", 3, entry.threat, kEmptyContents);
        AddField(block.get(), "T4", 4, entry.time, kNoTime);
        if (list->AddChild(block.get()) != DATA_BLOCK_OK) std::abort();
        block.release();
    }
    if (root->AddChild(list.get()) != DATA_BLOCK_OK) std::abort();
    list.release();
    EncryptedFileManager store;
    return store.Save(name.c_str(), root.get(), ListParams()) == ENCRYPTED_FILE_OK;
}

// Printable ASCII with something besides blanks: what a list value of a real file looks like.
// Control bytes, other encodings and blank-only values are left out of the comparison.
bool IsPlain(const std::string& value) {
    bool has_visible = false;
    for (unsigned char c : value) {
        if (c < 0x20 || c >= 0x7F) return false;
        if (c != ' ') has_visible = true;
    }
    return has_visible;
}

bool IsPlain(const std::string& path, const Entry& entry) {
    return IsPlain(path) && IsPlain(entry.threat) && IsPlain(entry.time);
}

void CheckRoundTrip(const EntryMap& loaded, const std::string& copy) {
    if (!SaveList(copy, loaded)) std::abort();
    EntryMap again;
    int result = LoadList(copy, &again);
    std::remove(copy.c_str());
    // Paths no file can have (empty, zero bytes, blanks alone) may collapse into one another;
    // the list never saves them, as it drops entries whose file is missing.
    bool plain_paths = true;
    for (const auto& entry : loaded) plain_paths = plain_paths && IsPlain(entry.first);
    if (!plain_paths) return;
    if (result != 0 || again.size() != loaded.size()) std::abort();
    for (const auto& [path, entry] : loaded) {
        if (!IsPlain(path, entry)) continue;
        auto found = again.find(path);
        if (found == again.end() || found->second.released != entry.released ||
            found->second.threat != entry.threat || found->second.time != entry.time) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // libFuzzer may end the process without running exit handlers: clean up every run.
    static const std::string input = WorkFile(".in");
    static const std::string copy = WorkFile(".copy");
    if (!WriteFile(input, data, size)) return 0;
    EntryMap entries;
    int result = LoadList(input, &entries);
    std::remove(input.c_str());
    if (result == 0) CheckRoundTrip(entries, copy);
    return 0;
}
