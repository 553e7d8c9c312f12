#include "black_list_writer.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <utility>

#include "time_utility.h"

namespace {

const char kNoTime[] = "00000000000000";
constexpr size_t kStampLength = 14;
// Enough for a burst of overflows within one second.
constexpr int kMaxArchivesPerSecond = 10000;

bool PathInUse(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Creates an empty file under a name nobody uses yet, so no other archive can take it.
bool ReserveArchiveName(const std::string& list_file, std::string* archive) {
    std::string stamp;
    TimeUtility clock;
    if (clock.GetCurrentTimeStamp(&stamp) != 0) stamp = kNoTime;
    for (int n = 1; n <= kMaxArchivesPerSecond; ++n) {
        std::string name = list_file + "." + stamp + "-" + std::to_string(n);
        if (PathInUse(name)) continue;
        HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            // Lost a race for this name: try the next; anything else will not get better.
            DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            return false;
        }
        CloseHandle(file);
        *archive = name;
        return true;
    }
    return false;
}

// The order of an archive among its siblings: its stamp, then its number; false for any other
// name (the list file itself, the store's temporary file).
bool ArchiveOrder(const std::string& name, const std::string& prefix,
                  std::pair<std::string, unsigned long>* order) {
    if (name.size() < prefix.size() + kStampLength + 2 || name.compare(0, prefix.size(), prefix))
        return false;
    const std::string stamp = name.substr(prefix.size(), kStampLength);
    if (stamp.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string number = name.substr(prefix.size() + kStampLength + 1);
    if (name[prefix.size() + kStampLength] != '-' || number.empty() ||
        number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9)
        return false;
    *order = {stamp, std::strtoul(number.c_str(), nullptr, 10)};
    return true;
}

}  // namespace

std::vector<std::string> FindOverflowArchives(const std::string& list_file) {
    const size_t slash = list_file.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? "" : list_file.substr(0, slash + 1);
    const std::string prefix = list_file.substr(folder.size()) + ".";

    std::vector<std::pair<std::pair<std::string, unsigned long>, std::string>> found;
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA((list_file + ".*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::pair<std::string, unsigned long> order;
            if (ArchiveOrder(data.cFileName, prefix, &order))
                found.emplace_back(order, folder + data.cFileName);
        } while (FindNextFileA(search, &data));
        FindClose(search);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& archive : found) names.push_back(std::move(archive.second));
    return names;
}

BlackListWriter::BlackListWriter(BlackListManager* list, std::string list_file,
                                 uint32_t archive_limit, BlackListArchiveSink on_archive)
    : m_list(list),
      m_list_file(std::move(list_file)),
      m_archive_limit(ClampOverflowArchiveLimit(archive_limit)),
      m_on_archive(std::move(on_archive)) {}

BlackListWriter::~BlackListWriter() { EndThread(); }

void BlackListWriter::EndThread() {
    {
        std::lock_guard<std::mutex> guard(m_stop_lock);
        m_stopping = true;
    }
    m_stop_signal.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool BlackListWriter::Start() {
    {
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

int32_t BlackListWriter::Stop() {
    EndThread();
    return WriteChanges(true);
}

void BlackListWriter::Run() {
    std::unique_lock<std::mutex> guard(m_stop_lock);
    while (!m_stop_signal.wait_for(guard, std::chrono::milliseconds(PERIOD_MS),
                                   [this] { return m_stopping; })) {
        guard.unlock();
        WriteChanges(false);
        guard.lock();
    }
}

int32_t BlackListWriter::WriteChanges(bool always) {
    std::lock_guard<std::mutex> pass(m_pass_lock);
    // Out of memory: this pass is skipped and the next one tries again.
    try {
        return WritePass(always);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int32_t BlackListWriter::WritePass(bool always) {
    uint64_t count;
    std::vector<BlackListManager::EntryMap> overflows;
    std::shared_ptr<const BlackListManager::EntryMap> entries;
    {
        BlackListLock lock(m_list);
        count = m_list->GetChangeCount();
        if (!always && count == m_saved_count) return 0;
        entries = m_list->ShareEntries();
        overflows = m_list->TakeOverflows();
    }
    // Archives first: a kill between the two writes must not leave the overflowed entries in
    // neither file.
    for (const auto& overflow : overflows) WriteArchive(overflow);
    const int32_t saved = SaveBlackListEntries(*entries, m_list_file.c_str());
    if (saved == 0) m_saved_count = count;
    return saved;
}

void BlackListWriter::WriteArchive(const BlackListManager::EntryMap& overflow) {
    std::string archive;
    int32_t result = -6;
    if (ReserveArchiveName(m_list_file, &archive)) {
        result = SaveBlackListEntries(overflow, archive.c_str());
        if (result != 0) DeleteFileA(archive.c_str());
    }
    if (result == 0) {
        std::vector<std::string> archives = FindOverflowArchives(m_list_file);
        for (size_t i = 0; i + m_archive_limit < archives.size(); ++i)
            DeleteFileA(archives[i].c_str());
    }
    if (m_on_archive) m_on_archive(archive, result, overflow.size());
}
