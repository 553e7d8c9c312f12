#include "black_list_manager.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "time_utility.h"

namespace {

const char kUnknownThreat[] = "Unknown";
const char kNoTime[] = "00000000000000";
const char kFieldSeparator[] = "%@";
const char kEmptyListText[] = "%@NULL";

// The list file's reader cannot give back a value of white space alone, so such a value is
// never stored.
bool IsAllWhiteSpace(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// -1 null, -2 empty; 0 with *key set.
int32_t CopyPath(const char* path, std::string* key) {
    if (!path) return -1;
    *key = path;
    return key->empty() ? -2 : 0;
}

}  // namespace

BlackListManager::BlackListManager() : m_file_check(BlackListPathExists) {}

BlackListManager::~BlackListManager() {
    Clear();
    BlackListDeleteLock(&m_lock);
}

void BlackListManager::InitializeLock() { BlackListInitLock(&m_lock); }

BlackListEntry* BlackListManager::FindEntry(const std::string& key, FindFilter filter) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return nullptr;
    BlackListEntry* entry = it->second.get();
    if (filter == FIND_BLOCKED && entry->m_released) return nullptr;
    if (filter == FIND_RELEASED && !entry->m_released) return nullptr;
    return entry;
}

int32_t BlackListManager::AddEntry(const char* path, const char* threat_name) {
    std::string key;
    int32_t result = CopyPath(path, &key);
    if (result != 0) return result;
    if (IsAllWhiteSpace(key)) return -2;

    if (threat_name && std::strlen(threat_name) > MAX_THREAT_NAME_LENGTH) return -3;
    std::string threat = threat_name ? threat_name : "";
    if (IsAllWhiteSpace(threat)) threat = kUnknownThreat;

    std::string detection_time;
    TimeUtility clock;
    if (clock.GetCurrentTimeStamp(&detection_time) != 0) detection_time = kNoTime;

    if (FindEntry(key, FIND_BLOCKED)) return 0;

    OverflowIfFull();

    std::unique_ptr<BlackListEntry> entry(new BlackListEntry);
    entry->m_threat_name = threat;
    entry->m_released = false;
    entry->m_detection_time = detection_time;
    if (!m_entries.emplace(key, std::move(entry)).second) return -4;
    ++m_change_count;
    return 0;
}

void BlackListManager::OverflowIfFull() {
    if (m_entries.size() <= MAX_LIST_ENTRIES) return;
    // Moving the map out costs nothing here; the writer archives it outside the lock.
    m_overflows.push_back(std::move(m_entries));
    m_entries.clear();
    ++m_change_count;
}

std::vector<BlackListManager::EntryMap> BlackListManager::TakeOverflows() {
    std::vector<EntryMap> taken;
    taken.swap(m_overflows);
    return taken;
}

int32_t BlackListManager::EraseEntry(const std::string& key) {
    m_entries.erase(key);
    ++m_change_count;
    return 0;
}

int32_t BlackListManager::ReleaseEntry(const char* path) {
    std::string key;
    int32_t result = CopyPath(path, &key);
    if (result != 0) return result;
    BlackListEntry* entry = FindEntry(key, FIND_BLOCKED);
    if (!entry) return -3;
    entry->m_released = true;
    ++m_change_count;
    return 0;
}

int32_t BlackListManager::RemoveBlockedEntry(const char* path, bool release_instead) {
    if (release_instead) return ReleaseEntry(path) == 0 ? 1 : -4;
    std::string key;
    int32_t result = CopyPath(path, &key);
    if (result != 0) return result;
    if (!FindEntry(key, FIND_BLOCKED)) return -3;
    return EraseEntry(key);
}

int32_t BlackListManager::RemoveReleasedEntry(const char* path, bool block_instead) {
    std::string key;
    int32_t result = CopyPath(path, &key);
    if (result != 0) return result;
    BlackListEntry* entry = FindEntry(key, FIND_RELEASED);
    if (!entry) return -3;
    if (block_instead) {
        entry->m_released = false;
        ++m_change_count;
        return 1;
    }
    return EraseEntry(key);
}

int32_t BlackListManager::LookupBlocked(const char* path) {
    std::string key;
    int32_t result = CopyPath(path, &key);
    if (result != 0) return result;
    return FindEntry(key, FIND_BLOCKED) ? 0 : 1;
}

int32_t BlackListManager::LookupReleased(const char* path) {
    std::string key;
    int32_t result = CopyPath(path, &key);
    if (result != 0) return result;
    return FindEntry(key, FIND_RELEASED) ? 0 : 1;
}

int32_t BlackListManager::GetEntry(const char* path, BlackListEntry* entry) {
    if (!path || !entry) return -1;
    std::string key;
    int32_t result = CopyPath(path, &key);
    if (result != 0) return result;
    entry->m_released = false;
    entry->m_threat_name.clear();
    const BlackListEntry* found = FindEntry(key, FIND_ANY);
    if (!found) return 1;
    *entry = *found;
    return 0;
}

void BlackListManager::Clear() {
    if (m_entries.empty()) return;
    m_entries.clear();
    ++m_change_count;
}

bool BlackListManager::FileExists(const char* path) { return path && m_file_check(path); }

void BlackListManager::SetFileCheck(BlackListFileCheck check) { m_file_check = std::move(check); }

BlackListSnapshot BlackListManager::CopyEntries() const {
    BlackListSnapshot copy;
    copy.reserve(m_entries.size());
    for (const auto& [path, entry] : m_entries) copy.push_back({path, *entry});
    return copy;
}

BlackListSnapshot SnapshotOf(const BlackListManager::EntryMap& entries) {
    BlackListSnapshot copy;
    copy.reserve(entries.size());
    for (const auto& [path, entry] : entries) copy.push_back({path, *entry});
    return copy;
}

int32_t BlackListManager::SerializeList(char** text, uint32_t* length) {
    if (!text || !length) return -1;
    BlackListSnapshot entries;
    {
        BlackListLock lock(this);
        entries = CopyEntries();
    }
    return SerializeEntries(entries, text, length);
}

int32_t BlackListManager::SerializeEntries(const BlackListSnapshot& entries, char** text,
                                           uint32_t* length) {
    if (!text || !length) return -1;
    *text = nullptr;
    *length = 0;

    std::string list_text;
    for (const BlackListItem& item : entries) {
        if (!FileExists(item.m_path.c_str())) continue;
        // The text only grows: stop before it passes the limit instead of building it whole.
        const size_t added = 2 + item.m_path.size() + 5 + item.m_entry.m_threat_name.size();
        if (list_text.size() + added > MAX_SERIALIZED_LIST_LENGTH) return -2;
        list_text += kFieldSeparator;
        list_text += item.m_path;
        list_text += item.m_entry.m_released ? "%@1%@" : "%@0%@";
        list_text += item.m_entry.m_threat_name;
    }
    if (list_text.empty()) list_text = kEmptyListText;

    char* buffer = new (std::nothrow) char[list_text.size() + 1];
    if (!buffer) return -3;
    std::memcpy(buffer, list_text.c_str(), list_text.size() + 1);
    *text = buffer;
    *length = static_cast<uint32_t>(list_text.size());
    return 0;
}
