// The simulated filter driver behind QORFLT.DLL: the options and callbacks it was given, the
// scanner threads, the trusted executables and the per-file verdict cache. The exported
// functions and the control pipe both act on the one instance.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "control_protocol.h"
#include "filter/qorflt_api.h"
#include "scanner_pool.h"
#include "win_handles.h"

namespace qor_flt {

// What a cached verdict rests on: the file (its identity) and its contents as far as a
// filter sees them change. A write changes the change time even when the last-write time is
// set back and the size kept.
struct FileState {
    uint32_t volume = 0;
    uint64_t index = 0;
    uint64_t size = 0;
    uint64_t last_write = 0;
    uint64_t change = 0;
    bool operator==(const FileState& other) const {
        return volume == other.volume && index == other.index && size == other.size &&
               last_write == other.last_write && change == other.change;
    }
};

class SimulatedDriver {
public:
    // Lives as long as the process: detached control-pipe threads may still use it at exit.
    static SimulatedDriver& Get();

    QORFLT_STATUS QueryDriver(uint8_t* flag1, uint8_t* flag2);
    QORFLT_STATUS SetOption(uint64_t option, uint64_t value);
    QORFLT_STATUS SetOptionVarlen(uint64_t option, uint32_t length, const wchar_t* buffer);
    QORFLT_STATUS StartScanner(uint32_t thread_count, void* context);
    QORFLT_STATUS StopScanner();
    QORFLT_STATUS StopDriver();
    QORFLT_STATUS InvalidateCacheEntry(const wchar_t* path);

    // One control-pipe request line in, one reply line out.
    std::string HandleControlLine(const std::string& line);

private:
    struct CachedVerdict {
        int32_t verdict;
        FileState state;
    };

    SimulatedDriver() = default;

    std::string HandleAccess(const qor_fltsim::ControlRequest& request);
    // Reports an access of path by the image process (may be empty); the reply line.
    std::string AccessFile(const std::wstring& path, const std::wstring& process, uint32_t flags);
    std::string HandleDriveRoot(const qor_fltsim::ControlRequest& request);
    std::string HandleCancel(const qor_fltsim::ControlRequest& request);
    std::string HandleScannerStop(const qor_fltsim::ControlRequest& request);
    // Runs the scan-request callback on a free scanner thread and waits for its verdict; empty
    // when the scanner stopped first or *timed_out.
    std::optional<int32_t> ScanOnScannerThread(QORFLT_SCAN_REQUEST_CALLBACK callback,
                                               const std::wstring& path, uint32_t flags,
                                               std::shared_ptr<FileHandle> file, bool* timed_out);

    uint64_t OptionValue(uint64_t option);
    // The callback registered under a callback option, or null.
    template <typename Callback>
    Callback CallbackOption(uint64_t option) {
        return reinterpret_cast<Callback>(static_cast<uintptr_t>(OptionValue(option)));
    }
    bool IsTrusted(const std::wstring& process_key);
    bool LookupCache(const std::wstring& key, const FileState& state, int32_t* verdict);
    void StoreCache(const std::wstring& key, const CachedVerdict& entry, uint64_t epoch);
    uint64_t CacheEpoch();

    std::mutex m_lock;
    std::map<uint64_t, uint64_t> m_options;  // callbacks too, by their option codes
    // Keys are full paths upper-cased by the system's table (path_case.h): case-blind as
    // Windows names are.
    std::set<std::wstring> m_trusted;
    std::map<std::wstring, CachedVerdict> m_cache;
    uint64_t m_cache_epoch = 0;  // bumped by every invalidation and cancel, so a scan that
                                 // overlapped one (its own callback's included) does not store
                                 // its verdict
    uint32_t m_next_request = 1;
    ScannerPool m_pool;
};

}  // namespace qor_flt
