#pragma once
// The black list: files found infected, each blocked or released, kept in the black-list file.
//
// The manager takes no lock of its own, with one exception: SerializeList. Every caller holds
// m_lock around each call, or around each group of calls that must see one state; use
// BlackListLock for that. The compiler checks it (REQUIRES): m_lock guards the entries, the
// overflows and the counts. The run loop's LoadFromFile at start and SaveToFile at shutdown hold
// it too, though no other user exists then. A share of the entries (ShareEntries) is read
// without it: a change made while one is out copies the chunk it touches (black_list_entries.h),
// so the lock is never held for a copy of the whole list.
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

#include "black_list_entries.h"
#include "black_list_platform.h"
#include "list_text.h"
#include "path_case.h"

// Above this many entries AddEntry empties the list (into an overflow for the writer to archive)
// before inserting, so the list never holds more than MAX_LIST_ENTRIES + 1 entries.
constexpr size_t MAX_LIST_ENTRIES = 3000;

// At an overflow, up to this many of an administrator's entries (added, blocked or released over
// the command pipe), the most recently detected first, stay in the emptied list; only
// detections and the administrator's entries beyond the bound go to the archive. Detections
// never become an administrator's entries, so no flood of them reaches the bound, and it is well
// below MAX_LIST_ENTRIES, so a list of carried entries still has room before it overflows again.
constexpr size_t MAX_CARRIED_ADMINISTRATOR_ENTRIES = 1000;

// Overflows whose archive is not yet written, held in memory. At the bound a full list takes no
// new path (AddEntry -6), so a disk that refuses the archives cannot make the service grow: new
// detections are denied (10) instead.
constexpr size_t MAX_PENDING_OVERFLOWS = 4;

// Relative to the current directory, which the service makes its program's folder.
constexpr const char* BLACK_LIST_FILE_NAME = "./avdf.qql";

// Longest text SerializeList hands out, in bytes without terminator: the longest frame the
// command pipe carries.
constexpr uint32_t MAX_SERIALIZED_LIST_LENGTH = 0xA00000;

// Longest threat name AddEntry takes, in bytes. Engine names are a few dozen characters; the
// bound only stops a pipe client from parking megabytes in the list.
constexpr size_t MAX_THREAT_NAME_LENGTH = 1024;

// Longest path AddEntry takes, in bytes. A user names files up to 32,767 UTF-16 units long; a
// list of such names would outgrow the list text. A longer path is never listed: an infected
// file under it is denied (10) as one that the code page cannot name.
constexpr size_t MAX_LIST_PATH_LENGTH = 1024;

// A full list of the longest entries fits the list text, timed too.
static_assert((MAX_LIST_ENTRIES + 1) *
                      (ListTextEntryLength(MAX_LIST_PATH_LENGTH, MAX_THREAT_NAME_LENGTH) +
                       LIST_TEXT_TIME_LENGTH) <=
                  MAX_SERIALIZED_LIST_LENGTH,
              "a full list must fit the list text");

enum FindFilter {
    FIND_BLOCKED = 0,   // only an entry that is not released
    FIND_RELEASED = 1,  // only a released entry
    FIND_ANY = 2,
};

// Answers whether a path names something on disk; BlackListPathExists unless a test sets another.
using BlackListFileCheck = std::function<bool(const char* path)>;

class BlackListManager {
public:
    // The entries of an overflow, and of a list file being written.
    using EntryMap = BlackListEntryMap;

    // Held by every caller around its calls; initialised by InitializeLock. Recursive.
    BlackListCriticalSection m_lock;

    BlackListManager();
    // Deletes m_lock (which InitializeLock must have initialised); the entries go with the last
    // share of them.
    virtual ~BlackListManager();

    BlackListManager(const BlackListManager&) = delete;
    BlackListManager& operator=(const BlackListManager&) = delete;

    void InitializeLock();

    // Paths are zero-terminated ANSI strings, compared as Windows compares names: case-blind
    // by its upper-case table (path_case.h). An entry keeps the spelling it was first recorded
    // under and answers to every spelling. Common results: -1 null path, -2 empty path.

    // 0: the path has a blocked entry afterwards (an existing blocked entry is kept unchanged);
    // -2 also for a path of white space alone, which the list file could not hold;
    // -3: the threat name is longer than MAX_THREAT_NAME_LENGTH (nothing changes);
    // -4: the path has a released entry; -5: the path is longer than MAX_LIST_PATH_LENGTH;
    // -6: the list is full and MAX_PENDING_OVERFLOWS overflows still wait for their archives.
    // A null, empty or all-blank threat name becomes "Unknown". When a new path finds more than
    // MAX_LIST_ENTRIES entries, the list is emptied first: its entries wait, as one overflow,
    // for TakeOverflows (the list's writer archives them), so no file is written under the lock;
    // its administrator's entries, up to MAX_CARRIED_ADMINISTRATOR_ENTRIES, stay in the emptied
    // list and out of the overflow (so a carried released path gives -4).
    int32_t AddEntry(const char* path, const char* threat_name) REQUIRES(m_lock);
    // AddEntry for an administrator: the entry, new or already blocked, is the administrator's
    // afterwards.
    int32_t AddAdministratorEntry(const char* path, const char* threat_name) REQUIRES(m_lock);
    // 0 released (an administrator's entry from then on); -3 the path has no blocked entry.
    int32_t ReleaseEntry(const char* path) REQUIRES(m_lock);
    // Without release_instead: 0 removed, -3 no blocked entry. With it: 1 when ReleaseEntry
    // succeeded, else -4 (a null path included).
    int32_t RemoveBlockedEntry(const char* path, bool release_instead) REQUIRES(m_lock);
    // 0 removed; 1 blocked again (with block_instead), still the administrator's; -3 no released
    // entry.
    int32_t RemoveReleasedEntry(const char* path, bool block_instead) REQUIRES(m_lock);
    // 0: the path has a blocked (released) entry; 1: it has not.
    int32_t LookupBlocked(const char* path) REQUIRES(m_lock);
    // The same for a path whose length is known, without looking for its terminator.
    int32_t LookupBlocked(std::string_view path) REQUIRES(m_lock);
    int32_t LookupReleased(const char* path) REQUIRES(m_lock);
    // 0: found, the record copied into *entry; 1: not found (entry's state false, threat name
    // empty, time untouched); -1 path or entry null; -2 empty path.
    int32_t GetEntry(const char* path, BlackListEntry* entry) REQUIRES(m_lock);
    void Clear() REQUIRES(m_lock);

    // The list text "%@<path>%@<0|1>%@<threat>..." in key order, of entries whose file exists;
    // "%@NULL" when none. 0 ok, *text a new[] buffer the caller delete[]s, *length its length
    // without terminator; -1 an out pointer null; -2 text above MAX_SERIALIZED_LIST_LENGTH (the
    // walk stops there); -3 no buffer. On failure *text is null (when given) and *length 0.
    // Takes m_lock itself, only to share the entries (ShareEntries): call it without holding
    // m_lock, so that the file checks do not hold up the verdicts (holding it is allowed, only
    // slower for others). With timed, the timed list text.
    int32_t SerializeList(char** text, uint32_t* length, bool timed = false);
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
    int32_t RecordDetection(const char* path, const char* threat_name) REQUIRES(m_lock);

    // The entries as they are now, without copying them: while a share is held, the manager's
    // next change copies the table of chunks and the chunk it touches, so a share never changes
    // and needs no lock to read.
    std::shared_ptr<const BlackListEntries> ShareEntries() const REQUIRES(m_lock) {
        return m_entries;
    }
    // Counts every change of the entries; the writer saves when it moves.
    uint64_t GetChangeCount() const REQUIRES(m_lock) { return m_change_count; }
    // The lists emptied by overflows since the last call, oldest first; the caller takes them.
    // They count as pending until the caller reports them archived.
    std::vector<EntryMap> TakeOverflows() REQUIRES(m_lock);
    // The writer has archived `count` of the overflows it took.
    void OverflowsArchived(size_t count) REQUIRES(m_lock);

    // A null or empty file name means BLACK_LIST_FILE_NAME.
    // Replaces the list with the file's entries whose files exist. 0 loaded (also an empty
    // list); -1 the file could not be read; -2 no top-level element; -5 two entries with the
    // same spelling of one path. Any failure leaves the list empty. Entries whose paths are
    // spellings of one name (written by older versions, which compared exactly) become one
    // entry under the first spelling in the file: blocked when either is blocked, with the
    // newest detection time and its threat name; an administrator's when either is.
    // GetMergedSpellingCount tells how many entries were merged away.
    int32_t LoadFromFile(const char* file_name) REQUIRES(m_lock);
    size_t GetMergedSpellingCount() const REQUIRES(m_lock) { return m_merged_spellings; }
    // 0 written; -1 building the tree failed; -2 the store could not write the file, which
    // then keeps its previous contents. The list in memory is unchanged either way.
    int32_t SaveToFile(const char* file_name) REQUIRES(m_lock);

    size_t GetEntryCount() const REQUIRES(m_lock) { return m_entries->size(); }

private:
    // Read-only: the entry may sit in a map that a share holds.
    const BlackListEntry* FindEntry(std::string_view key, FindFilter filter) const REQUIRES(m_lock);
    // As FindEntry, in a chunk that no share holds, so the entry can be changed.
    BlackListEntry* FindEntryToChange(std::string_view key, FindFilter filter) REQUIRES(m_lock);
    BlackListEntries& EntriesToChange() REQUIRES(m_lock);
    int32_t EraseEntry(std::string_view key) REQUIRES(m_lock);
    int32_t AddEntryAs(const char* path, const char* threat_name, bool by_administrator)
        REQUIRES(m_lock);
    // False when the list is full and cannot overflow for its pending overflows.
    bool OverflowIfFull() REQUIRES(m_lock);
    // Puts a loaded entry into the list, merging it into another spelling's entry; -5 for the
    // same spelling twice.
    int32_t InsertLoadedEntry(const std::string& path, std::unique_ptr<BlackListEntry> entry)
        REQUIRES(m_lock);
    // Of a share, without the lock.
    int32_t SerializeEntries(const BlackListEntries& entries, char** text, uint32_t* length,
                             bool timed);

    std::shared_ptr<BlackListEntries> m_entries GUARDED_BY(m_lock);
    std::vector<EntryMap> m_overflows GUARDED_BY(m_lock);
    // Overflows made and not yet archived, whether still here or taken by the writer.
    size_t m_pending_overflows GUARDED_BY(m_lock) = 0;
    size_t m_merged_spellings GUARDED_BY(m_lock) = 0;
    uint64_t m_change_count GUARDED_BY(m_lock) = 0;
    // Set before the list is shared (tests set another); read without the lock by SerializeList.
    BlackListFileCheck m_file_check;
};

// Writes entries to a list file through the store's atomic save: 0 written; -1 building the tree
// failed; -2 the store could not write the file, which then keeps its previous contents. Which
// entries are an administrator's goes into elements that readers following the list file's
// rules skip (two fields, where an entry has four). Windows-only, needs no lock.
int32_t SaveBlackListEntries(const BlackListEntries& entries, const char* file_name);
int32_t SaveBlackListEntries(const BlackListManager::EntryMap& entries, const char* file_name);

// Holds a black list's m_lock for its lifetime.
class SCOPED_CAPABILITY BlackListLock {
public:
    explicit BlackListLock(BlackListManager* list) ACQUIRE(list->m_lock) : m_list(list) {
        m_list->m_lock.Enter();
    }
    ~BlackListLock() RELEASE() { m_list->m_lock.Leave(); }

    BlackListLock(const BlackListLock&) = delete;
    BlackListLock& operator=(const BlackListLock&) = delete;

private:
    BlackListManager* m_list;
};
