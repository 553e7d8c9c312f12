/*
 * Keeps the blocked and released paths and answers lookups, changes, overflow and requests for the
 * list's text. Lookups read m_entries through FindEntry; changes go through EntriesToChange, which
 * gives the manager its own list object when a share is out, leaving BlackListEntries to copy the
 * chunks touched. An add to an overfull list first moves its entries, except those carried over,
 * to m_overflows; TakeOverflows hands them out and OverflowsArchived later frees their places. Of
 * the methods here, SerializeList alone takes the lock, just long enough to share the entries.
 */
#include "black_list_manager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "time_utility.h"

namespace {

const char kUnknownThreat[] = "Unknown";
const char kNoTime[] = "00000000000000";

// The list file's reader cannot give back a value of white space alone, so such a value is
// never stored.
bool IsAllWhiteSpace(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// -1 null, -2 empty; 0 with *key set.
int32_t ViewPath(const char* path, std::string_view* key) {
    if (!path) return -1;
    *key = path;
    return key->empty() ? -2 : 0;
}

// Null, empty and blank names all become "Unknown". Any other result views the caller's text and
// is valid only as long as that text.
std::string_view ThreatNameToStore(const char* threat_name) {
    std::string_view threat = threat_name ? threat_name : "";
    return IsAllWhiteSpace(threat) ? std::string_view(kUnknownThreat) : threat;
}

std::string CurrentDetectionTime() {
    std::string detection_time;
    TimeUtility clock;
    if (clock.GetCurrentTimeStamp(&detection_time) != 0) detection_time = kNoTime;
    return detection_time;
}

// An administrator's entries, the most recently detected first up to the bound, copied. Time
// stamps are 14 digits, so they compare as text; a failed clock's zeros count as the oldest.
BlackListEntries CarriedEntries(const BlackListEntries& entries) {
    using Entry = const BlackListManager::EntryMap::value_type*;
    std::vector<Entry> chosen;
    for (const auto& listed : entries)
        if (listed.second->m_by_administrator || listed.second->m_released)
            chosen.push_back(&listed);
    if (chosen.size() > MAX_CARRIED_ADMINISTRATOR_ENTRIES) {
        // Puts the newest in front without sorting them fully; the inserts below restore key
        // order.
        std::nth_element(chosen.begin(), chosen.begin() + MAX_CARRIED_ADMINISTRATOR_ENTRIES,
                         chosen.end(), [](Entry a, Entry b) {
                             return a->second->m_detection_time > b->second->m_detection_time;
                         });
        chosen.resize(MAX_CARRIED_ADMINISTRATOR_ENTRIES);
    }
    BlackListEntries carried;
    for (Entry entry : chosen)
        carried.Insert(entry->first, std::make_unique<BlackListEntry>(*entry->second));
    return carried;
}

// Two spellings of one name found in a list file: blocked wins, the newer detection is kept.
void MergeSpelling(BlackListEntry* kept, const BlackListEntry& other) {
    const bool released = kept->m_released && other.m_released;
    const bool by_administrator = kept->m_by_administrator || other.m_by_administrator;
    // Time and threat name move together, so the name stays that of the detection the time belongs
    // to; on equal times kept's stay.
    if (other.m_detection_time > kept->m_detection_time) {
        kept->m_detection_time = other.m_detection_time;
        kept->m_threat_name = other.m_threat_name;
    }
    kept->m_released = released;
    kept->m_by_administrator = by_administrator;
}

bool Passes(const BlackListEntry& entry, FindFilter filter) {
    if (filter == FIND_BLOCKED) return !entry.m_released;
    if (filter == FIND_RELEASED) return entry.m_released;
    return true;
}

}  // namespace

BlackListManager::BlackListManager()
    : m_entries(std::make_shared<BlackListEntries>()), m_file_check(BlackListPathExists) {}

BlackListManager::~BlackListManager() { m_lock.Delete(); }

void BlackListManager::InitializeLock() { m_lock.Initialize(); }

// The result points into the list, perhaps into a chunk that a share also reads, so it is for
// reading only and must not be used after a change.
const BlackListEntry* BlackListManager::FindEntry(std::string_view key, FindFilter filter) const {
    auto it = m_entries->find(key);
    if (it == m_entries->end() || !Passes(*it->second, filter)) return nullptr;
    return it->second.get();
}

BlackListEntry* BlackListManager::FindEntryToChange(std::string_view key, FindFilter filter) {
    if (!FindEntry(key, filter)) return nullptr;
    return EntriesToChange().FindToChange(key);
}

BlackListEntries& BlackListManager::EntriesToChange() {
    // A share taken earlier keeps the old object, so its holder goes on reading the list as it
    // was.
    if (m_entries.use_count() == 1) {
        // Orders the last share's reads, released with its count, before this change.
        std::atomic_thread_fence(std::memory_order_acquire);
    } else {
        // Copies the table of chunks only; the chunks stay shared until changed.
        m_entries = std::make_shared<BlackListEntries>(*m_entries);
    }
    return *m_entries;
}

int32_t BlackListManager::AddEntry(const char* path, const char* threat_name) {
    return AddEntryAs(path, threat_name, false);
}

int32_t BlackListManager::AddAdministratorEntry(const char* path, const char* threat_name) {
    return AddEntryAs(path, threat_name, true);
}

// Returns 0 when the path is blocked now or already was, -1 for a null path, -2 for an empty or
// blank one, -5 and -3 for a path or threat name over its limit, -6 when no further overflow can
// be queued and -4 when the path is listed as released.
int32_t BlackListManager::AddEntryAs(const char* path, const char* threat_name,
                                     bool by_administrator) {
    std::string_view key;
    int32_t result = ViewPath(path, &key);
    if (result != 0) return result;
    if (IsAllWhiteSpace(key)) return -2;
    if (key.size() > MAX_LIST_PATH_LENGTH) return -5;

    if (threat_name && std::strlen(threat_name) > MAX_THREAT_NAME_LENGTH) return -3;
    std::string threat(ThreatNameToStore(threat_name));
    std::string detection_time = CurrentDetectionTime();

    // A repeat succeeds and keeps the first threat name and time; an administrator's request only
    // adds the mark. Answered before the overflow check, so that a repeat cannot set off an
    // overflow.
    if (const BlackListEntry* blocked = FindEntry(key, FIND_BLOCKED)) {
        if (by_administrator && !blocked->m_by_administrator) {
            FindEntryToChange(key, FIND_BLOCKED)->m_by_administrator = true;
            ++m_change_count;
        }
        return 0;
    }
    if (!OverflowIfFull()) return -6;

    std::unique_ptr<BlackListEntry> entry(new BlackListEntry);
    entry->m_threat_name = threat;
    entry->m_released = false;
    entry->m_detection_time = detection_time;
    entry->m_by_administrator = by_administrator;
    if (!EntriesToChange().Insert(key, std::move(entry))) return -4;
    ++m_change_count;
    return 0;
}

bool BlackListManager::OverflowIfFull() {
    // Tested before an add, so the list can reach MAX_LIST_ENTRIES + 1: with a bound of 3, the
    // fifth add to an empty list overflows.
    if (m_entries->size() <= MAX_LIST_ENTRIES) return true;
    if (m_pending_overflows >= MAX_PENDING_OVERFLOWS) return false;
    // Everything that can fail comes before the list changes: an allocation failure leaves it
    // whole. The writer archives the overflow outside the lock.
    BlackListEntries& entries = EntriesToChange();
    BlackListEntries carried = CarriedEntries(entries);
    m_overflows.reserve(m_overflows.size() + 1);
    EntryMap overflow = entries.TakeAll();
    // Each path is found, as carried was copied from this same list; an entry ends up in the
    // overflow or in the list, not in both.
    for (const auto& [path, entry] : carried) overflow.erase(overflow.find(path));
    m_overflows.push_back(std::move(overflow));
    entries = std::move(carried);
    ++m_pending_overflows;
    ++m_change_count;
    return true;
}

// m_pending_overflows stays as it is until OverflowsArchived, so maps taken but not yet archived
// still count against MAX_PENDING_OVERFLOWS.
std::vector<BlackListManager::EntryMap> BlackListManager::TakeOverflows() {
    std::vector<EntryMap> taken;
    taken.swap(m_overflows);
    return taken;
}

void BlackListManager::OverflowsArchived(size_t count) {
    // Bounded so that the unsigned count cannot wrap: 3 archived with 2 pending leaves 0.
    m_pending_overflows -= std::min(count, m_pending_overflows);
}

int32_t BlackListManager::InsertLoadedEntry(const std::string& path,
                                            std::unique_ptr<BlackListEntry> entry) {
    BlackListEntries& entries = EntriesToChange();
    auto found = entries.find(path);
    if (found == entries.end()) {
        entries.Insert(path, std::move(entry));
        return 0;
    }
    // With C:\A recorded, a second C:\A gives -5, on which LoadFromFile empties the list, while
    // c:\a is merged into the recorded entry.
    if (found->first == path) return -5;
    MergeSpelling(entries.FindToChange(path), *entry);
    ++m_merged_spellings;
    return 0;
}

int32_t BlackListManager::EraseEntry(std::string_view key) {
    EntriesToChange().Erase(key);
    ++m_change_count;
    return 0;
}

int32_t BlackListManager::ReleaseEntry(const char* path) {
    std::string_view key;
    int32_t result = ViewPath(path, &key);
    if (result != 0) return result;
    BlackListEntry* entry = FindEntryToChange(key, FIND_BLOCKED);
    if (!entry) return -3;
    entry->m_released = true;
    // The mark outlasts the release: when RecordDetection blocks the entry again, CarriedEntries
    // still counts it as an administrator's.
    entry->m_by_administrator = true;
    ++m_change_count;
    return 0;
}

int32_t BlackListManager::RemoveBlockedEntry(const char* path, bool release_instead) {
    // 1 tells the caller that the entry stays listed as released, 0 that it was erased. Every
    // error code of the release comes back as -4, that of a null or empty path included.
    if (release_instead) return ReleaseEntry(path) == 0 ? 1 : -4;
    std::string_view key;
    int32_t result = ViewPath(path, &key);
    if (result != 0) return result;
    if (!FindEntry(key, FIND_BLOCKED)) return -3;
    return EraseEntry(key);
}

int32_t BlackListManager::RemoveReleasedEntry(const char* path, bool block_instead) {
    std::string_view key;
    int32_t result = ViewPath(path, &key);
    if (result != 0) return result;
    if (!FindEntry(key, FIND_RELEASED)) return -3;
    if (block_instead) {
        // Fetched again because FindEntry's result may lie in a shared chunk; not null, as the
        // check above has just found it.
        BlackListEntry* entry = FindEntryToChange(key, FIND_RELEASED);
        entry->m_released = false;
        entry->m_by_administrator = true;
        ++m_change_count;
        return 1;
    }
    return EraseEntry(key);
}

int32_t BlackListManager::LookupBlocked(const char* path) {
    std::string_view key;
    int32_t result = ViewPath(path, &key);
    if (result != 0) return result;
    return FindEntry(key, FIND_BLOCKED) ? 0 : 1;
}

int32_t BlackListManager::LookupBlocked(std::string_view path) {
    if (path.empty()) return -2;
    return FindEntry(path, FIND_BLOCKED) ? 0 : 1;
}

int32_t BlackListManager::LookupReleased(const char* path) {
    std::string_view key;
    int32_t result = ViewPath(path, &key);
    if (result != 0) return result;
    return FindEntry(key, FIND_RELEASED) ? 0 : 1;
}

int32_t BlackListManager::GetEntry(const char* path, BlackListEntry* entry) {
    if (!path || !entry) return -1;
    std::string_view key;
    int32_t result = ViewPath(path, &key);
    if (result != 0) return result;
    // Reset before the lookup, so a path not listed gives an unreleased entry with no threat name
    // along with the 1.
    entry->m_released = false;
    entry->m_threat_name.clear();
    const BlackListEntry* found = FindEntry(key, FIND_ANY);
    if (!found) return 1;
    *entry = *found;
    return 0;
}

void BlackListManager::Clear() {
    if (m_entries->empty()) return;
    // A fresh object instead of emptying the old one, which a share may still be reading.
    m_entries = std::make_shared<BlackListEntries>();
    ++m_change_count;
}

bool BlackListManager::FileExists(const char* path) { return path && m_file_check(path); }

void BlackListManager::SetFileCheck(BlackListFileCheck check) { m_file_check = std::move(check); }

int32_t BlackListManager::SerializeList(char** text, uint32_t* length, bool timed) {
    std::shared_ptr<const BlackListEntries> entries;
    {
        // Held only while the share is taken; the file checks and the building of the text run on
        // the share without it.
        BlackListLock lock(this);
        entries = ShareEntries();
    }
    return SerializeEntries(*entries, text, length, timed);
}

// On success the caller owns *text, an array from new[], and *length leaves out its terminating
// zero. On -2 (text over the limit) and -3 (no memory) they stay null and 0.
int32_t BlackListManager::SerializeEntries(const BlackListEntries& entries, char** text,
                                           uint32_t* length, bool timed) {
    if (!text || !length) return -1;
    *text = nullptr;
    *length = 0;

    std::string list_text;
    for (const auto& [path, entry] : entries) {
        if (!FileExists(path.c_str())) continue;
        // The text only grows: stop before it passes the limit instead of building it whole.
        const size_t added = ListTextEntryLength(path.size(), entry->m_threat_name.size()) +
                             (timed ? 2 + entry->m_detection_time.size() : 0);
        if (list_text.size() + added > MAX_SERIALIZED_LIST_LENGTH) return -2;
        AppendListTextEntry(&list_text, path, entry->m_released, entry->m_threat_name,
                            timed ? &entry->m_detection_time : nullptr);
    }
    if (list_text.empty()) list_text = LIST_EMPTY;

    char* buffer = new (std::nothrow) char[list_text.size() + 1];
    if (!buffer) return -3;
    std::memcpy(buffer, list_text.c_str(), list_text.size() + 1);
    *text = buffer;
    *length = static_cast<uint32_t>(list_text.size());
    return 0;
}

int32_t BlackListManager::RecordDetection(const char* path, const char* threat_name) {
    std::string_view key;
    int32_t result = ViewPath(path, &key);
    if (result != 0) return result;
    if (FindEntry(key, FIND_BLOCKED)) return 0;
    const BlackListEntry* released = FindEntry(key, FIND_RELEASED);
    if (!released) return AddEntry(path, threat_name);

    if (threat_name && std::strlen(threat_name) > MAX_THREAT_NAME_LENGTH) return -3;
    std::string_view threat = ThreatNameToStore(threat_name);
    // Released for this same threat, so the release holds; any other name blocks the path again. A
    // null or blank name is compared as "Unknown".
    if (released->m_threat_name == threat) return 1;
    // Everything that can fail comes before the entry changes.
    std::string new_threat(threat);
    std::string detection_time = CurrentDetectionTime();
    BlackListEntry* entry = FindEntryToChange(key, FIND_RELEASED);
    // Swapping strings cannot throw, so the entry is not left half changed.
    entry->m_threat_name.swap(new_threat);
    entry->m_detection_time.swap(detection_time);
    entry->m_released = false;
    ++m_change_count;
    return 0;
}
