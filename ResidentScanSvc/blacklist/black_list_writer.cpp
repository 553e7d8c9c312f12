#include "black_list_writer.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <tuple>
#include <utility>

#include "private_file.h"
#include "time_utility.h"
#include "win_handles.h"

namespace {

// Stands in when the clock fails. It has kStampLength digits, so ArchiveOrder still accepts the
// name.
const char kNoTime[] = "00000000000000";
constexpr size_t kStampLength = 14;
// Archives are ordered by this many digits of sequence, so the clock cannot reorder them.
constexpr size_t kSequenceLength = 10;
// Names lost to other writers before giving up.
constexpr int kMaxNameAttempts = 100;

struct ArchiveFile {
    // Archives of earlier versions (numbered per second) first, by stamp and number; then ours
    // by sequence.
    std::tuple<bool, std::string, unsigned long> order;
    // Folder included, so it can be opened or deleted as it stands.
    std::string name;
    uint64_t size;
};

// The order of an archive among its siblings; false for any other name (the list file itself,
// temporary files).
bool ArchiveOrder(const std::string& name, const std::string& prefix,
                  std::tuple<bool, std::string, unsigned long>* order) {
    // The shortest archive name has the prefix, 14 digits, a dash and one digit. Checking the
    // length first keeps the substr and index below inside the name.
    if (name.size() < prefix.size() + kStampLength + 2 || name.compare(0, prefix.size(), prefix))
        return false;
    const std::string stamp = name.substr(prefix.size(), kStampLength);
    if (stamp.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string number = name.substr(prefix.size() + kStampLength + 1);
    if (name[prefix.size() + kStampLength] != '-' || number.empty() ||
        number.find_first_not_of("0123456789") != std::string::npos ||
        number.size() > kSequenceLength)
        return false;
    // Ten digits mark our own sequence: "-0000000012" gives {true, "0000000012", 0}, and equal
    // width makes text order number order. A shorter "-12" gives {false, stamp, 12}; at most nine
    // digits fit an unsigned long. False sorts before true, which puts the shorter ones first.
    if (number.size() == kSequenceLength) {
        *order = {true, number, 0};
    } else {
        *order = {false, stamp, std::strtoul(number.c_str(), nullptr, 10)};
    }
    return true;
}

std::vector<ArchiveFile> ListArchives(const std::string& list_file) {
    const size_t slash = list_file.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? "" : list_file.substr(0, slash + 1);
    // The search returns bare file names, so the prefix leaves the folder out; it is put back in
    // front of each name found.
    const std::string prefix = list_file.substr(folder.size()) + ".";

    std::vector<ArchiveFile> found;
    WIN32_FIND_DATAA data;
    const FindHandle search(FindFirstFileA((list_file + ".*").c_str(), &data));
    if (search.Get() != INVALID_HANDLE_VALUE) {
        do {
            ArchiveFile archive;
            // In a do-while, continue goes to the condition, so the search still moves to the next
            // file.
            if (!ArchiveOrder(data.cFileName, prefix, &archive.order)) continue;
            archive.name = folder + data.cFileName;
            archive.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            found.push_back(std::move(archive));
        } while (FindNextFileA(search.Get(), &data));
    }
    std::sort(found.begin(), found.end(),
              [](const ArchiveFile& a, const ArchiveFile& b) { return a.order < b.order; });
    return found;
}

// Needs the sorted list: ours are at its end, so the first one met from the back has the highest
// sequence. After 0000000012 comes 13; with none of ours, 1. The newest archive is spared by
// DeleteArchivesBeyondLimits, so deletions do not set the sequence back.
uint64_t NextSequence(const std::vector<ArchiveFile>& archives) {
    for (auto it = archives.rbegin(); it != archives.rend(); ++it) {
        if (std::get<0>(it->order))
            return std::strtoull(std::get<1>(it->order).c_str(), nullptr, 10) + 1;
    }
    return 1;
}

std::string SequenceText(uint64_t sequence) {
    std::string text = std::to_string(sequence);
    // 42 becomes "0000000042". The min keeps the unsigned subtraction from wrapping when the
    // number has more than ten digits.
    return std::string(kSequenceLength - std::min(kSequenceLength, text.size()), '0') + text;
}

// Creates an empty private file under the next name in sequence, so no other archive can take
// it; the save then replaces it.
bool ReserveArchiveName(const std::string& list_file, std::string* archive) {
    std::string stamp;
    TimeUtility clock;
    if (clock.GetCurrentTimeStamp(&stamp) != 0) stamp = kNoTime;
    uint64_t sequence = NextSequence(ListArchives(list_file));
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt, ++sequence) {
        std::string name = list_file + "." + stamp + "-" + SequenceText(sequence);
        const FileHandle file = CreatePrivateFile(name.c_str());
        if (file.IsValid()) {
            *archive = std::move(name);
            return true;
        }
        // Lost a race for this name: try the next; anything else will not get better.
        if (GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    return false;
}

std::string OverflowText(size_t entries) {
    return "quarantine overflow of " + std::to_string(entries) + " entries";
}

std::string ErrorText(int32_t result, unsigned long error) {
    return "(result " + std::to_string(result) + ", error " + std::to_string(error) + ")";
}

}  // namespace

std::vector<std::string> FindOverflowArchives(const std::string& list_file) {
    std::vector<std::string> names;
    for (ArchiveFile& archive : ListArchives(list_file)) names.push_back(std::move(archive.name));
    return names;
}

BlackListWriter::BlackListWriter(BlackListManager* list, std::string list_file,
                                 uint32_t archive_limit, BlackListEventSink on_event,
                                 uint64_t archive_bytes)
    : m_list(list),
      m_list_file(std::move(list_file)),
      m_archive_limit(ClampOverflowArchiveLimit(archive_limit)),
      m_archive_bytes(archive_bytes),
      m_on_event(std::move(on_event)),
      m_archive_saver([](const BlackListManager::EntryMap& entries, const char* file_name) {
          return SaveBlackListEntries(entries, file_name);
      }) {}

BlackListWriter::~BlackListWriter() { EndThread(); }

// May run twice, as when the destructor follows Stop: the second call finds nothing to join.
// m_stopping is not cleared again, so a writer cannot be restarted after this.
void BlackListWriter::EndThread() {
    {
        // Setting the flag under the lock keeps it from falling between Run's test of it and its
        // wait, where the signal would be lost and the wait would last until its deadline.
        MutexLock guard(&m_stop_lock);
        m_stopping = true;
    }
    m_stop_signal.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

// An archive's name is taken by an empty file that its save then replaces: one still empty was
// reserved by a writer that ended before the save (a kill). It holds no entry, so removing it
// loses nothing: what of its overflow was ever on disk is in the list file, which is not saved
// while an archive is pending.
void BlackListWriter::RemoveUnfinishedArchives() {
    for (const ArchiveFile& archive : ListArchives(m_list_file)) {
        if (archive.size != 0 || !DeleteEmptyRegularFile(archive.name.c_str())) continue;
        Report(BLACK_LIST_EVENT_WARNING,
               "Quarantine overflow archive left empty by an interrupted save removed: " +
                   archive.name);
    }
}

bool BlackListWriter::Start() {
    RemoveUnfinishedArchives();
    {
        MutexLock pass(&m_pass_lock);
        BlackListLock lock(m_list);
        m_saved_count = m_list->GetChangeCount();
    }
    try {
        m_thread = std::thread(&BlackListWriter::Run, this);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void BlackListWriter::SetOverflowSink(BlackListOverflowSink sink) {
    MutexLock pass(&m_pass_lock);
    m_on_overflow = std::move(sink);
}

// The thread is joined first, so the final pass runs after its last one. When an archive still
// cannot be written, the list file is not saved here either and the result is
// BLACK_LIST_ARCHIVE_PENDING.
int32_t BlackListWriter::Stop() {
    EndThread();
    return WriteChanges(true);
}

void BlackListWriter::Run() {
    MutexLock guard(&m_stop_lock);
    for (;;) {
        // The deadline is fixed once per round, so a wake-up without a stop waits only for the
        // rest of the period. It counts from the end of the last pass, and the steady clock
        // ignores changes to the system time.
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(PERIOD_MS);
        while (!m_stopping &&
               m_stop_lock.WaitUntil(&m_stop_signal, due) == std::cv_status::no_timeout) {
        }
        if (m_stopping) return;
        // Without this, EndThread could not set the flag while files are written. It still waits
        // in join for the pass under way.
        guard.Unlock();
        WriteChanges(false);
        guard.Lock();
    }
}

int32_t BlackListWriter::WriteChanges(bool always) {
    MutexLock pass(&m_pass_lock);
    // Out of memory: this pass is skipped and the next one tries again; overflows already taken
    // stay pending.
    try {
        return WritePass(always);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int32_t BlackListWriter::WritePass(bool always) {
    uint64_t count;
    std::shared_ptr<const BlackListEntries> entries;
    const std::vector<BlackListManager::EntryMap>* taken = nullptr;
    {
        BlackListLock lock(m_list);
        // The slot is made before the overflows leave the list: once taken, they are held.
        m_pending.emplace_back();
        m_pending.back() = m_list->TakeOverflows();
        if (m_pending.back().empty()) {
            m_pending.pop_back();
        } else {
            taken = &m_pending.back();
        }
        count = m_list->GetChangeCount();
        if (!always && count == m_saved_count && m_pending.empty()) return 0;
        entries = m_list->ShareEntries();
    }
    if (taken && m_on_overflow) {
        for (const BlackListManager::EntryMap& overflow : *taken) m_on_overflow(overflow);
    }
    // Archives first, and the list file only once they are all on disk: until then the list
    // file is the other place the overflowed entries are.
    if (!WritePendingArchives()) return BLACK_LIST_ARCHIVE_PENDING;
    const int32_t saved = SaveBlackListEntries(*entries, m_list_file.c_str());
    ReportSave(saved, GetLastError());
    if (saved == 0) m_saved_count = count;
    return saved;
}

// Stops at the first failure, which keeps the archives in order. With three overflows and the
// second failing, one is gone from the batch and two stay; the next pass resumes at the failed
// one.
bool BlackListWriter::WritePendingArchives() {
    while (!m_pending.empty()) {
        std::vector<BlackListManager::EntryMap>& batch = m_pending.front();
        while (!batch.empty()) {
            if (!WriteArchive(batch.front())) return false;
            batch.erase(batch.begin());
            // Taken after the archive is written, and released before the next one starts. The
            // list is told of each overflow singly, so its tally is right even if the next one
            // fails.
            BlackListLock lock(m_list);
            m_list->OverflowsArchived(1);
        }
        m_pending.erase(m_pending.begin());
    }
    return true;
}

bool BlackListWriter::WriteArchive(const BlackListManager::EntryMap& overflow) {
    std::string archive;
    // Stays when no archive name could be reserved and the saver never ran.
    int32_t result = -6;
    unsigned long error = 0;
    if (ReserveArchiveName(m_list_file, &archive)) {
        result = m_archive_saver(overflow, archive.c_str());
        error = GetLastError();
        // Removes the reserved file, which ListArchives would otherwise count as an archive. The
        // error was read before, as deleting may change it.
        if (result != 0) DeleteRegularFile(archive.c_str());
    } else {
        error = GetLastError();
    }
    if (result != 0) {
        // One event for a run of failures, not one every pass.
        if (!m_archive_failing) {
            Report(BLACK_LIST_EVENT_ERROR, "Could not save " + OverflowText(overflow.size()) +
                                               (archive.empty() ? "" : " to " + archive) + " " +
                                               ErrorText(result, error) + "; kept, retrying");
        }
        m_archive_failing = true;
        return false;
    }
    m_archive_failing = false;
    const std::string count = std::to_string(overflow.size());
    Report(BLACK_LIST_EVENT_OVERFLOW,
           "Quarantine overflow: " + count + " entries saved to " + archive, {count, archive});
    // Old archives go only after a new one is written, so a failing disk costs none of them.
    DeleteArchivesBeyondLimits(archive);
    return true;
}

// Deletes from the oldest until both limits hold: with five archives and a count limit of three,
// the first two go, provided the bytes fit as well.
void BlackListWriter::DeleteArchivesBeyondLimits(const std::string& newest) {
    std::vector<ArchiveFile> archives = ListArchives(m_list_file);
    uint64_t total = 0;
    for (const ArchiveFile& archive : archives) total += archive.size;
    size_t count = archives.size();
    for (const ArchiveFile& archive : archives) {
        if (total <= m_archive_bytes && count <= m_archive_limit) break;
        if (archive.name == newest) continue;
        // A file that cannot be deleted still counts, so the next oldest goes in its place.
        if (!DeleteRegularFile(archive.name.c_str())) continue;
        total -= std::min(total, archive.size);
        --count;
        Report(BLACK_LIST_EVENT_ARCHIVE_DELETED,
               "Quarantine overflow archive deleted to stay within its limits: " + archive.name,
               {archive.name});
    }
}

// Reports changes of state only: results 0, -1, -1, 0 give one error and one "saved again".
void BlackListWriter::ReportSave(int32_t result, unsigned long error) {
    if (result != 0 && !m_save_failing) {
        Report(BLACK_LIST_EVENT_ERROR,
               "Could not save quarantine file " + m_list_file + " " + ErrorText(result, error));
    } else if (result == 0 && m_save_failing) {
        Report(BLACK_LIST_EVENT_INFORMATION, "Quarantine file saved again: " + m_list_file);
    }
    m_save_failing = result != 0;
}

// The sink is called on the writing thread while m_pass_lock is held, so a slow sink holds up the
// pass.
void BlackListWriter::Report(BlackListEventType type, const std::string& text,
                             const std::vector<std::string>& fields) {
    if (m_on_event) m_on_event(type, text, fields);
}
