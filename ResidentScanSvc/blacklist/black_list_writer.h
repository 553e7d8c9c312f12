#pragma once
// Write-behind of the black list: every change reaches the list file within a second, and every
// overflow its own archive, without a file being written while the list's lock is held.
//
// A thread looks at the list a few times a second. When it changed, or overflowed, the thread
// takes a share of the entries (and the overflowed lists) under m_lock, leaves it, writes each
// overflow to a new archive beside the list file, deletes the oldest archives beyond the limits,
// and saves the share through the store's atomic save. A kill at any moment loses at most the
// changes of the last second; the list file is always a whole list.
//
// An overflow stays pending until its archive is on disk, and the list file, which may be the
// only other place its entries are, is not saved until then; each pass tries again.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/annotated_locks.h"
#include "black_list_manager.h"
#include "cipher_settings.h"

enum BlackListEventType {
    BLACK_LIST_EVENT_INFORMATION,
    BLACK_LIST_EVENT_WARNING,
    BLACK_LIST_EVENT_ERROR,
    // Warnings whose values a log collector reads one by one: fields are the entry count and
    // the archive written, or the archive deleted.
    BLACK_LIST_EVENT_OVERFLOW,
    BLACK_LIST_EVENT_ARCHIVE_DELETED,
};

// Told, outside the lock, what the writer did that an administrator should know: each archive
// written or deleted, and the start and end of each run of failing archive writes or saves.
// fields is empty but for the two typed warnings above.
using BlackListEventSink = std::function<void(BlackListEventType type, const std::string& text,
                                              const std::vector<std::string>& fields)>;

// Told, outside the lock, of each overflow's entries once, as the writer takes them from the
// list and before their archive is written: those files are no longer listed, so whatever was
// decided from their entries (a cached verdict) is to be forgotten.
using BlackListOverflowSink = std::function<void(const BlackListManager::EntryMap& dropped)>;

// Writes one list file: as SaveBlackListEntries, which it is unless a test sets another.
using BlackListFileSaver =
    std::function<int32_t(const BlackListManager::EntryMap& entries, const char* file_name)>;

// WriteChanges: the list file was not saved because an overflow still waits for its archive.
constexpr int32_t BLACK_LIST_ARCHIVE_PENDING = -7;

class BlackListWriter {
public:
    // Longest time between a change and the start of its save.
    static constexpr unsigned PERIOD_MS = 250;

    // The list must outlive the writer; archive_limit goes through ClampOverflowArchiveLimit.
    // The archives together take at most archive_bytes, bar the newest one.
    BlackListWriter(BlackListManager* list, std::string list_file, uint32_t archive_limit,
                    BlackListEventSink on_event,
                    uint64_t archive_bytes = uint64_t{DEFAULT_OVERFLOW_ARCHIVE_MEGABYTES} << 20);
    // Stops the thread (without the final save when Stop was not called).
    ~BlackListWriter();

    BlackListWriter(const BlackListWriter&) = delete;
    BlackListWriter& operator=(const BlackListWriter&) = delete;

    // For fault tests: what writes the archives. Call before Start.
    void SetArchiveSaver(BlackListFileSaver saver) { m_archive_saver = std::move(saver); }

    // At any time; it waits for a pass under way, so the sink it replaces is not called after it
    // returns. An empty sink tells no one.
    void SetOverflowSink(BlackListOverflowSink sink) EXCLUDES(m_pass_lock);

    // Removes the archives a killed writer reserved and never wrote, takes the list as it is now
    // as saved and starts the thread. False when it cannot start;
    // WriteChanges still works then.
    bool Start() EXCLUDES(m_pass_lock);
    // Ends the thread, then writes what is pending and saves the list whatever changed: the
    // result of that save (0 saved).
    int32_t Stop() EXCLUDES(m_pass_lock, m_stop_lock);
    // One pass: the pending overflows' archives, then the list file when it changed (or when
    // `always`). 0 when the list file is up to date afterwards; BLACK_LIST_ARCHIVE_PENDING; else
    // the failed save's result (-1 also when memory ran out).
    int32_t WriteChanges(bool always) EXCLUDES(m_pass_lock);

private:
    // Deletes the archives a writer reserved and never wrote (left empty by a kill).
    void RemoveUnfinishedArchives();
    void Run() EXCLUDES(m_stop_lock);
    void EndThread() EXCLUDES(m_stop_lock);
    int32_t WritePass(bool always) REQUIRES(m_pass_lock);
    bool WritePendingArchives() REQUIRES(m_pass_lock);
    bool WriteArchive(const BlackListManager::EntryMap& overflow) REQUIRES(m_pass_lock);
    void DeleteArchivesBeyondLimits(const std::string& newest);
    void ReportSave(int32_t result, unsigned long error) REQUIRES(m_pass_lock);
    void Report(BlackListEventType type, const std::string& text,
                const std::vector<std::string>& fields = {});

    BlackListManager* m_list;
    const std::string m_list_file;
    const uint32_t m_archive_limit;
    const uint64_t m_archive_bytes;
    BlackListEventSink m_on_event;
    BlackListFileSaver m_archive_saver;
    // One pass at a time: the thread's and a caller's. Taken before the list's lock.
    Mutex m_pass_lock;
    BlackListOverflowSink m_on_overflow GUARDED_BY(m_pass_lock);
    uint64_t m_saved_count GUARDED_BY(m_pass_lock) = 0;
    // Taken from the list in batches, so taking them allocates nothing that could fail after
    // they left the list; oldest first.
    std::vector<std::vector<BlackListManager::EntryMap>> m_pending GUARDED_BY(m_pass_lock);
    bool m_archive_failing GUARDED_BY(m_pass_lock) = false;
    bool m_save_failing GUARDED_BY(m_pass_lock) = false;
    Mutex m_stop_lock;
    std::condition_variable m_stop_signal;
    bool m_stopping GUARDED_BY(m_stop_lock) = false;
    std::thread m_thread;
};

// The archive names of a list file in its folder, oldest first:
// "<list file>.<14-digit time stamp>-<10-digit sequence>" in sequence order, after the archives
// of earlier versions, "<list file>.<stamp>-<n>" with a shorter n, ordered by stamp, then n.
std::vector<std::string> FindOverflowArchives(const std::string& list_file);
