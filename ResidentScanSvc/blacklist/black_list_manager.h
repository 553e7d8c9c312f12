#pragma once
// The black list: files found infected, each blocked or released, kept in the black-list file.
//
// The manager takes no lock of its own. Every caller holds m_lock around each call, or around
// each group of calls that must see one state; use BlackListLock for that. Only the run loop's
// LoadFromFile at start and SaveToFile at shutdown run without it, when no other user exists.
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

// Above this many entries AddEntry saves and empties the list before inserting, so the list
// never holds more than MAX_LIST_ENTRIES + 1 entries.
constexpr size_t MAX_LIST_ENTRIES = 3000;

// Relative to the current directory, which the service makes its program's folder.
constexpr const char* BLACK_LIST_FILE_NAME = "./avdf.qql";

// Longest text SerializeList hands out, in bytes without terminator.
constexpr uint32_t MAX_SERIALIZED_LIST_LENGTH = 0xA00000;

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

class BlackListManager {
public:
    // Held by every caller around its calls; initialised by InitializeLock.
    CRITICAL_SECTION m_lock;

    BlackListManager();
    // Clear, then deletes m_lock (which InitializeLock must have initialised).
    virtual ~BlackListManager();

    BlackListManager(const BlackListManager&) = delete;
    BlackListManager& operator=(const BlackListManager&) = delete;

    void InitializeLock();

    // Paths are zero-terminated ANSI strings used exactly as given (no case folding). Common
    // results: -1 null path, -2 empty path.

    // 0: the path has a blocked entry afterwards (an existing blocked entry is kept unchanged);
    // -2 also for a path of white space alone, which the list file could not hold;
    // -4: the path has a released entry. A null, empty or all-blank threat name becomes
    // "Unknown". When the list already holds more than MAX_LIST_ENTRIES entries it is first
    // archived (see SaveOverflowArchive), saved to BLACK_LIST_FILE_NAME and emptied.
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
    // without terminator; -1 an out pointer null; -2 text above MAX_SERIALIZED_LIST_LENGTH;
    // -3 no buffer. On failure *text is null (when given) and *length 0.
    int32_t SerializeList(char** text, uint32_t* length);
    // A FindFirstFileA search for the path finds something (wildcards act as patterns).
    bool FileExists(const char* path);

    // A null or empty file name means BLACK_LIST_FILE_NAME.
    // Replaces the list with the file's entries whose files exist. 0 loaded (also an empty
    // list); -1 the file could not be read; -2 no top-level element; -5 two entries with one
    // path. Any failure leaves the list empty.
    int32_t LoadFromFile(const char* file_name);
    // 0 written; -1 building the tree failed; -2 the store could not write the file, which
    // then keeps its previous contents. The list in memory is unchanged either way.
    int32_t SaveToFile(const char* file_name);

    // Writes the list to a new archive file beside list_file that no later save overwrites:
    // "<list_file>.<14-digit time stamp>-<n>", n counting from 1 to the first unused name,
    // e.g. "./avdf.qql.20091105143007-1". 0 written, -6 no free name, else as SaveToFile.
    // To find the archives, match that whole form: a search for "avdf.qql.*" also finds the
    // list file itself and the store's passing temporary file.
    int32_t SaveOverflowArchive(const char* list_file);

    size_t GetEntryCount() const { return m_entries.size(); }

private:
    BlackListEntry* FindEntry(const std::string& key, FindFilter filter);
    void OverflowIfFull();

    std::map<std::string, BlackListEntry*> m_entries;
};

// Holds a black list's m_lock for its lifetime.
class BlackListLock {
public:
    explicit BlackListLock(BlackListManager* list) : m_list(list) {
        EnterCriticalSection(&m_list->m_lock);
    }
    ~BlackListLock() { LeaveCriticalSection(&m_list->m_lock); }

    BlackListLock(const BlackListLock&) = delete;
    BlackListLock& operator=(const BlackListLock&) = delete;

private:
    BlackListManager* m_list;
};
