// The black list's file: a tree of unencrypted blocks written and read by the encrypted file
// store, one "BLE" block per entry under a single "BL" block.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "black_list_manager.h"
#include "cipher_settings.h"
#include "encrypted_file_manager.h"

namespace {

using BlockPtr = std::unique_ptr<DataBlock>;

// Field ids inside an entry block.
constexpr uint32_t kPathField = 1;
constexpr uint32_t kStateField = 2;
constexpr uint32_t kThreatField = 3;
constexpr uint32_t kTimeField = 4;
constexpr int kEntryFieldCount = 4;
// An administrator's mark: a path field and this one. With two fields where an entry has four,
// every reader that follows the list file's rules skips it.
constexpr uint32_t kMarkField = 5;
constexpr int kMarkFieldCount = 2;
const char kAdministratorMark[] = "ADMIN";

// The store cannot read back an empty leaf, so empty values are written as these.
const char kEmptyContents[] = "NULL";
const char kNoTime[] = "00000000000000";
const char kReleased[] = "TRUE";
const char kBlocked[] = "FALSE";

const char* FileNameOrDefault(const char* file_name) {
    return (file_name && *file_name) ? file_name : BLACK_LIST_FILE_NAME;
}

BlockPtr MakeBlock(const char* name, uint32_t id) {
    BlockPtr block(new DataBlock);
    block->SetName(name);
    block->SetId(id);
    block->SetEncrypted(false);
    return block;
}

BlockPtr MakeField(const char* name, uint32_t id, const std::string& contents,
                   const char* when_empty) {
    BlockPtr field = MakeBlock(name, id);
    field->SetContents(contents.empty() ? std::string(when_empty) : contents);
    return field;
}

// Hands child to parent; on failure the child is destroyed here.
bool Adopt(DataBlock* parent, BlockPtr child) {
    if (parent->AddChild(child.get()) != 0) return false;
    child.release();
    return true;
}

BlockPtr MakeEntryBlock(uint32_t id, const std::string& path, const BlackListEntry& entry) {
    BlockPtr block = MakeBlock("BLE", id);
    bool built =
        Adopt(block.get(), MakeField("T1", kPathField, path, kEmptyContents)) &&
        Adopt(block.get(),
              MakeField("T2", kStateField, entry.m_released ? kReleased : kBlocked, kBlocked)) &&
        Adopt(block.get(), MakeField("T3", kThreatField, entry.m_threat_name, kEmptyContents)) &&
        Adopt(block.get(), MakeField("T4", kTimeField, entry.m_detection_time, kNoTime));
    if (!built) return nullptr;
    return block;
}

BlockPtr MakeMarkBlock(uint32_t id, const std::string& path) {
    BlockPtr block = MakeBlock("BLA", id);
    bool built =
        Adopt(block.get(), MakeField("T1", kPathField, path, kEmptyContents)) &&
        Adopt(block.get(), MakeField("T5", kMarkField, kAdministratorMark, kAdministratorMark));
    if (!built) return nullptr;
    return block;
}

// The record the store needs; no block of the list is encrypted, so the values never reach
// the file.
class ListCipher {
public:
    ListCipher() {
        m_params.SetType(CIPHER_AES_256_CBC)
            .SetKey(m_settings.Key())
            .SetKeyLength(CipherSettings::KEY_LENGTH)
            .SetIv(m_settings.Iv())
            .SetIvLength(CipherSettings::IV_LENGTH);
    }
    const EncryptionParams& Params() const { return m_params; }

private:
    CipherSettings m_settings;
    EncryptionParams m_params;
};

// Reads one entry block: path, state, threat name and time from the fields with ids 1 to 4,
// whatever their names.
void ReadEntryBlock(DataBlock* block, std::string* path, BlackListEntry* entry) {
    for (DataBlock* field = block->GetFirstChild(); field; field = block->GetNextChild()) {
        std::string contents;
        field->GetContents(contents);
        switch (field->GetId()) {
            case kPathField:
                *path = contents;
                break;
            case kStateField:
                entry->m_released = (contents == kReleased);
                break;
            case kThreatField:
                entry->m_threat_name = contents;
                break;
            case kTimeField:
                entry->m_detection_time = contents;
                break;
            default:
                break;
        }
    }
}

// The path of an administrator's mark, empty when the block is none.
std::string ReadMarkBlock(DataBlock* block) {
    std::string path;
    bool marked = false;
    for (DataBlock* field = block->GetFirstChild(); field; field = block->GetNextChild()) {
        std::string contents;
        field->GetContents(contents);
        if (field->GetId() == kPathField) path = contents;
        if (field->GetId() == kMarkField) marked = contents == kAdministratorMark;
    }
    return marked ? path : std::string();
}

// The paths the administrator's marks name. Marks follow the entries in the file.
std::set<std::string, CaseBlindPathLess> MarkedPaths(DataBlock* list) {
    std::set<std::string, CaseBlindPathLess> marked;
    for (DataBlock* block = list->GetFirstChild(); block; block = list->GetNextChild()) {
        if (block->GetChildCount() != kMarkFieldCount) continue;
        std::string path = ReadMarkBlock(block);
        if (!path.empty()) marked.insert(std::move(path));
    }
    return marked;
}

// Of the list's entries or an overflow's, which both walk their entries in key order.
template <typename Entries>
int32_t SaveEntries(const Entries& entries, const char* file_name) {
    const char* name = FileNameOrDefault(file_name);
    BlockPtr root = MakeBlock("container", 1);
    BlockPtr list = MakeBlock("BL", 1);

    if (entries.empty()) {
        list->SetContents(kEmptyContents);
    } else {
        uint32_t id = 1;
        for (const auto& [path, entry] : entries) {
            BlockPtr block = MakeEntryBlock(id++, path, *entry);
            if (!block || !Adopt(list.get(), std::move(block))) return -1;
        }
        // After the entries, so that an older reader numbers the entries as it always did.
        for (const auto& [path, entry] : entries) {
            if (!entry->m_by_administrator) continue;
            BlockPtr block = MakeMarkBlock(id++, path);
            if (!block || !Adopt(list.get(), std::move(block))) return -1;
        }
    }
    if (!Adopt(root.get(), std::move(list))) return -2;

    ListCipher cipher;
    EncryptedFileManager store;
    return store.Save(name, root.get(), cipher.Params()) == 0 ? 0 : -2;
}

}  // namespace

int32_t SaveBlackListEntries(const BlackListEntries& entries, const char* file_name) {
    return SaveEntries(entries, file_name);
}

int32_t SaveBlackListEntries(const BlackListManager::EntryMap& entries, const char* file_name) {
    return SaveEntries(entries, file_name);
}

int32_t BlackListManager::SaveToFile(const char* file_name) {
    return SaveBlackListEntries(*m_entries, file_name);
}

int32_t BlackListManager::LoadFromFile(const char* file_name) {
    Clear();
    m_merged_spellings = 0;
    const char* name = FileNameOrDefault(file_name);
    ListCipher cipher;
    EncryptedFileManager store;
    if (store.Load(name, cipher.Params()) != 0) return -1;

    DataBlock* list = store.GetRoot()->GetFirstChild();
    if (!list) return -2;

    int32_t result = 0;
    const std::set<std::string, CaseBlindPathLess> marked = MarkedPaths(list);
    for (DataBlock* block = list->GetFirstChild(); block; block = list->GetNextChild()) {
        if (block->GetChildCount() != kEntryFieldCount) continue;
        std::string path;
        std::unique_ptr<BlackListEntry> entry(new BlackListEntry);
        ReadEntryBlock(block, &path, entry.get());
        // Only an administrator releases. An administrator's entry is kept when its file is
        // absent now (renamed away across a restart, on a volume not mounted yet): its block or
        // release must hold when the file comes back. A detection of a file gone is dropped.
        entry->m_by_administrator = entry->m_released || marked.count(path) != 0;
        if (!entry->m_by_administrator && !FileExists(path.c_str())) continue;
        result = InsertLoadedEntry(path, std::move(entry));
        if (result != 0) break;
    }
    ++m_change_count;
    if (result != 0) {
        Clear();
        m_merged_spellings = 0;
    }
    return result;
}
