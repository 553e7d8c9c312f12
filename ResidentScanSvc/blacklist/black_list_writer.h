#pragma once
// Write-behind of the black list: every change reaches the list file within a second, and every
// overflow its own archive, without a file being written while the list's lock is held.
//
// A thread looks at the list a few times a second. When it changed, or overflowed, the thread
// takes a share of the entries (and the overflowed lists) under m_lock, leaves it, writes each
// overflow to a new archive beside the list file, deletes the oldest archives beyond the limit,
// and saves the share through the store's atomic save. A kill at any moment loses at most the
// changes of the last second; the list file is always a whole list.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "black_list_manager.h"
#include "cipher_settings.h"

// Told once per overflow, outside the lock: the archive's name (empty when no name could be
// had), the result of writing it (0 written, else as SaveBlackListEntries, -6 no free name) and
// the number of entries it holds or should have held.
using BlackListArchiveSink =
    std::function<void(const std::string& archive, int32_t result, size_t entries)>;

class BlackListWriter {
public:
    // Longest time between a change and the start of its save.
    static constexpr unsigned PERIOD_MS = 250;

    // The list must outlive the writer; archive_limit goes through ClampOverflowArchiveLimit.
    BlackListWriter(BlackListManager* list, std::string list_file, uint32_t archive_limit,
                    BlackListArchiveSink on_archive);
    // Stops the thread (without the final save when Stop was not called).
    ~BlackListWriter();

    BlackListWriter(const BlackListWriter&) = delete;
    BlackListWriter& operator=(const BlackListWriter&) = delete;

    // Takes the list as it is now as saved and starts the thread. False when it cannot start;
    // WriteChanges still works then.
    bool Start();
    // Ends the thread, then writes what is pending and saves the list whatever changed: the
    // result of that save (0 saved).
    int32_t Stop();
    // One pass: the overflows' archives, then the list file when it changed (or when `always`).
    // 0 when the list file is up to date afterwards, else the failed save's result (-1 also when
    // memory ran out).
    int32_t WriteChanges(bool always);

private:
    void Run();
    void EndThread();
    int32_t WritePass(bool always);
    void WriteArchive(const BlackListManager::EntryMap& overflow);

    BlackListManager* m_list;
    const std::string m_list_file;
    const uint32_t m_archive_limit;
    BlackListArchiveSink m_on_archive;
    uint64_t m_saved_count = 0;
    std::mutex m_pass_lock;  // one pass at a time: the thread's and a caller's
    std::mutex m_stop_lock;
    std::condition_variable m_stop_signal;
    bool m_stopping = false;
    std::thread m_thread;
};

// The archive names of a list file in its folder, oldest first:
// "<list file>.<14-digit time stamp>-<n>", ordered by stamp, then n.
std::vector<std::string> FindOverflowArchives(const std::string& list_file);
