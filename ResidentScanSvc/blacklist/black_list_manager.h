#pragma once
// The black list: files found infected, each blocked or released, kept in the black-list file.
//
// The manager takes no lock of its own, with one exception: SerializeList. Every caller holds
// m_lock around each call, or around each group of calls that must see one state; use
// BlackListLock for that. Only the run loop's LoadFromFile at start and SaveToFile at shutdown
// run without it, when no other user exists.
//
// The model needs no Windows call but the file check (black_list_platform.h), so it also builds
// natively; the file operations (LoadFromFile, SaveToFile) are Windows-only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "black_list_platform.h"

// Above this many entries AddEntry empties the list (into an overflow for the writer to archive)
// before inserting, so the list never holds more than MAX_LIST_ENTRIES + 1 entries.
constexpr size_t MAX_LIST_ENTRIES = 3000;

// At an overflow, up to this many released entries (an administrator's decisions), the most
// recently detected first, stay in the emptied list; the rest live on in the archive only. Well
// below MAX_LIST_ENTRIES, so a list of carried entries still has room before it overflows again.
constexpr size_t MAX_CARRIED_RELEASED_ENTRIES = 1000;

// Relative to the current directory, which the service makes its program's folder.
constexpr const char* BLACK_LIST_FILE_NAME = "./avdf.qql";

// Longest text SerializeList hands out, in bytes without terminator.
constexpr uint32_t MAX_SERIALIZED_LIST_LENGTH = 0xA00000;

// Longest threat name AddEntry takes, in bytes. Engine names are a few dozen characters; the
// bound only stops a pipe client from parking megabytes in the list.
constexpr size_t MAX_THREAT_NAME_LENGTH = 1024;

enum FindFilter {
    FIND_BLOCKED = 0,   // only an entry that is not released
    FIND_RELEASED = 1,  // only a released entry
    FIND_ANY = 2,
};

// One listed file; the path is the key under which the manager holds it.
struct BlackListEntry {
    std::string m_threat_name;     // "Unknown" when none was given
    bool m_released = false;       // false: blocked
    std::string m_detection_time;  // 14 digits, "00000000000000" when the clock failed
};

// Answers whether a path names something on disk; BlackListPathExists unless a test sets another.
using BlackListFileCheck = std::function<bool(const char* path)>;

class BlackListManager {
public:
    // Looked up by std::string_view as well, so a lookup copies no path.
    using EntryMap = std::map<std::string, std::unique_ptr<BlackListEntry>, std::less<>>;

    // Held by every caller around its calls; initialised by InitializeLock. Recursive.
    BlackListCriticalSection m_lock;

    BlackListManager();
    // Deletes m_lock (which InitializeLock must have initialised); the entries go with the last
    // share of them.
    virtual ~BlackListManager();

    BlackListManager(const BlackListManager&) = delete;
    BlackListManager& operator=(const BlackListManager&) = delete;

    void InitializeLock();

    // Paths are zero-terminated ANSI strings used exactly as given (no case folding). Common
    // results: -1 null path, -2 empty path.

    // 0: the path has a blocked entry afterwards (an existing blocked entry is kept unchanged);
    // -2 also for a path of white space alone, which the list file could not hold;
    // -3: the threat name is longer than MAX_THREAT_NAME_LENGTH (nothing changes);
    // -4: the path has a released entry. A null, empty or all-blank threat name becomes
    // "Unknown". When a new path finds more than MAX_LIST_ENTRIES entries, the list is emptied
    // first: its entries wait, as one overflow, for TakeOverflows (the list's writer archives
    // them), so no file is written under the lock; its released entries, up to
    // MAX_CARRIED_RELEASED_ENTRIES, are kept in the emptied list (so a carried path gives -4).
    int32_t AddEntry(const char* path, const char* threat_name);
    // 0 released; -3 the path has no blocked entry.
    int32_t ReleaseEntry(const char* path);
    // Without release_instead: 0 removed, -3 no blocked entry. With it: 1 when ReleaseEntry
    // succeeded, else -4 (a null path included).
    int32_t RemoveBlockedEntry(const char* path, bool release_instead);
    // 0 removed; 1 blocked again (with block_instead); -3 no released entry.
    int32_t RemoveReleasedEntry(const char* path, bool block_instead);
    // 0: the path has a blocked (released) entry; 1: it has not.
    int32_t LookupBlocked(const char* path);
    int32_t LookupReleased(const char* path);
    // 0: found, the record copied into *entry; 1: not found (entry's state false, threat name
    // empty, time untouched); -1 path or entry null; -2 empty path.
    int32_t GetEntry(const char* path, BlackListEntry* entry);
    void Clear();

    // The list text "%@<path>%@<0|1>%@<threat>..." in key order, of entries whose file exists;
    // "%@NULL" when none. 0 ok, *text a new[] buffer the caller delete[]s, *length its length
    // without terminator; -1 an out pointer null; -2 text above MAX_SERIALIZED_LIST_LENGTH (the
    // walk stops there); -3 no buffer. On failure *text is null (when given) and *length 0.
    // Takes m_lock itself, only to share the entries (ShareEntries): call it without holding
    // m_lock, so that the file checks do not hold up the verdicts (holding it is allowed, only
    // slower for others).
    int32_t SerializeList(char** text, uint32_t* length);
    // The file check; a FindFirstFileA search for the path would find something (wildcards act
    // as patterns).
    bool FileExists(const char* path);
    void SetFileCheck(BlackListFileCheck check);

    // The on-access record of a file the engine found infected with threat_name (null or blank
    // count as "Unknown"). A path without an entry gets a blocked one (AddEntry); a released
    // entry stays released only for the threat it was released for: another threat blocks it
    // again, with that threat's name and the current time. 0: the path is blocked afterwards;
    // 1: it stays released; -1, -2, -3 as AddEntry. An allocation failure throws and leaves the
    // list as it was.
    int32_t RecordDetection(const char* path, const char* threat_name);

    // The entries as they are now, without copying them: the manager copies its map before its
    // next change while a share is held, so a share never changes and needs no lock to read.
    std::shared_ptr<const EntryMap> ShareEntries() const { return m_entries; }
    // Counts every change of the entries; the writer saves when it moves.
    uint64_t GetChangeCount() const { return m_change_count; }
    // The lists emptied by overflows since the last call, oldest first; the caller takes them.
    std::vector<EntryMap> TakeOverflows();

    // A null or empty file name means BLACK_LIST_FILE_NAME.
    // Replaces the list with the file's entries whose files exist. 0 loaded (also an empty
    // list); -1 the file could not be read; -2 no top-level element; -5 two entries with one
    // path. Any failure leaves the list empty.
    int32_t LoadFromFile(const char* file_name);
    // 0 written; -1 building the tree failed; -2 the store could not write the file, which
    // then keeps its previous contents. The list in memory is unchanged either way.
    int32_t SaveToFile(const char* file_name);

    size_t GetEntryCount() const { return m_entries->size(); }

private:
    BlackListEntry* FindEntry(std::string_view key, FindFilter filter);
    // As FindEntry, in a map that no share holds, so the entry can be changed.
    BlackListEntry* FindEntryToChange(std::string_view key, FindFilter filter);
    EntryMap& EntriesToChange();
    int32_t EraseEntry(std::string_view key);
    void OverflowIfFull();
    int32_t SerializeEntries(const EntryMap& entries, char** text, uint32_t* length);

    std::shared_ptr<EntryMap> m_entries;
    std::vector<EntryMap> m_overflows;
    uint64_t m_change_count = 0;
    BlackListFileCheck m_file_check;
};

// Writes entries to a list file through the store's atomic save: 0 written; -1 building the tree
// failed; -2 the store could not write the file, which then keeps its previous contents.
// Windows-only, needs no lock.
int32_t SaveBlackListEntries(const BlackListManager::EntryMap& entries, const char* file_name);

// Holds a black list's m_lock for its lifetime.
class BlackListLock {
public:
    explicit BlackListLock(BlackListManager* list) : m_list(list) {
        BlackListEnterLock(&m_list->m_lock);
    }
    ~BlackListLock() { BlackListLeaveLock(&m_list->m_lock); }

    BlackListLock(const BlackListLock&) = delete;
    BlackListLock& operator=(const BlackListLock&) = delete;

private:
    BlackListManager* m_list;
};
