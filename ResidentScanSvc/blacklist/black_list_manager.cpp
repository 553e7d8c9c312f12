#include "black_list_manager.h"

#include <cstring>
#include <new>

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

BlackListManager::BlackListManager() = default;

BlackListManager::~BlackListManager() {
    Clear();
    DeleteCriticalSection(&m_lock);
}

void BlackListManager::InitializeLock() { InitializeCriticalSection(&m_lock); }

BlackListEntry* BlackListManager::FindEntry(const std::string& key, FindFilter filter) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return nullptr;
    BlackListEntry* entry = it->second;
    if (filter == FIND_BLOCKED && entry->m_released) return nullptr;
    if (filter == FIND_RELEASED && !entry->m_released) return nullptr;
    return entry;
}

int32_t BlackListManager::AddEntry(const char* path, const char* threat_name) {
    std::string key;
    int32_t result = CopyPath(path, &key);
    if (result != 0) return result;
    if (IsAllWhiteSpace(key)) return -2;

    std::string threat = threat_name ? threat_name : "";
    if (IsAllWhiteSpace(threat)) threat = kUnknownThreat;

    std::string detection_time;
    TimeUtility clock;
    if (clock.GetCurrentTimeStamp(&detection_time) != 0) detection_time = kNoTime;

    if (FindEntry(key, FIND_BLOCKED)) return 0;

    OverflowIfFull();

    auto* entry = new BlackListEntry;
    entry->m_threat_name = threat;
    entry->m_released = false;
    entry->m_detection_time = detection_time;
    if (!m_entries.emplace(key, entry).second) {
        delete entry;
        return -4;
    }
    return 0;
}

void BlackListManager::OverflowIfFull() {
    if (m_entries.size() <= MAX_LIST_ENTRIES) return;
    // The list file alone would lose these entries to the next save; the archive keeps them.
    // Neither result changes what follows: the list must shrink either way.
    SaveOverflowArchive(BLACK_LIST_FILE_NAME);
    SaveToFile(BLACK_LIST_FILE_NAME);
    Clear();
}

int32_t BlackListManager::ReleaseEntry(const char* path) {
    std::string key;
    int32_t result = CopyPath(path, &key);
    if (result != 0) return result;
    BlackListEntry* entry = FindEntry(key, FIND_BLOCKED);
    if (!entry) return -3;
    entry->m_released = true;
    return 0;
}

int32_t BlackListManager::RemoveBlockedEntry(const char* path, bool release_instead) {
    if (release_instead) return ReleaseEntry(path) == 0 ? 1 : -4;
    std::string key;
    int32_t result = CopyPath(path, &key);
    if (result != 0) return result;
    BlackListEntry* entry = FindEntry(key, FIND_BLOCKED);
    if (!entry) return -3;
    m_entries.erase(key);
    delete entry;
    return 0;
}

int32_t BlackListManager::RemoveReleasedEntry(const char* path, bool block_instead) {
    std::string key;
    int32_t result = CopyPath(path, &key);
    if (result != 0) return result;
    BlackListEntry* entry = FindEntry(key, FIND_RELEASED);
    if (!entry) return -3;
    if (block_instead) {
        entry->m_released = false;
        return 1;
    }
    m_entries.erase(key);
    delete entry;
    return 0;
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
    while (!m_entries.empty()) {
        auto first = m_entries.begin();
        BlackListEntry* entry = first->second;
        m_entries.erase(first);
        delete entry;
    }
}

bool BlackListManager::FileExists(const char* path) {
    if (!path) return false;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
}

int32_t BlackListManager::SerializeList(char** text, uint32_t* length) {
    if (!text || !length) return -1;
    *text = nullptr;
    *length = 0;

    std::string list_text;
    for (const auto& [path, entry] : m_entries) {
        if (!FileExists(path.c_str())) continue;
        list_text += kFieldSeparator;
        list_text += path;
        list_text += entry->m_released ? "%@1%@" : "%@0%@";
        list_text += entry->m_threat_name;
    }
    if (list_text.empty()) list_text = kEmptyListText;
    if (list_text.size() > MAX_SERIALIZED_LIST_LENGTH) return -2;

    char* buffer = new (std::nothrow) char[list_text.size() + 1];
    if (!buffer) return -3;
    std::memcpy(buffer, list_text.c_str(), list_text.size() + 1);
    *text = buffer;
    *length = static_cast<uint32_t>(list_text.size());
    return 0;
}
