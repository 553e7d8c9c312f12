/*
 * Keeps the on-access settings in one process-wide store and answers the questions asked at a file
 * access. The exclusion set and the size limit sit behind one reader-writer lock, taken shared to
 * read and exclusive to replace, while the deny-on-failure choice is a separate atomic. Excluded
 * programs are not stored here: they go straight to the filter library as trusted processes.
 */
#include "on_access_settings.h"

#include <windows.h>

#include <atomic>
#include <cwchar>

#include "common/annotated_locks.h"
#include "qorflt_loader.h"

namespace {

struct Settings {
    SrwLock lock;
    std::shared_ptr<const ScanExclusions> exclusions GUARDED_BY(lock);
    uint32_t max_file_bytes GUARDED_BY(lock) = ON_ACCESS_DEFAULT_MAX_FILE_BYTES;
};

Settings& Current() {
    static Settings settings;
    return settings;
}

std::atomic<bool> g_deny_on_scan_failure{true};

bool NeverSame(const wchar_t*, const wchar_t*, size_t) { return false; }

}  // namespace

void SetOnAccessExclusions(std::shared_ptr<const ScanExclusions> exclusions) {
    Settings& settings = Current();
    // The old set is freed outside the lock, so an access never waits for that.
    ExclusiveSrwGuard guard(&settings.lock);
    // The swap leaves the old set in the by-value parameter, which outlives the guard because the
    // guard is a local.
    settings.exclusions.swap(exclusions);
}

std::shared_ptr<const ScanExclusions> OnAccessExclusions() {
    Settings& settings = Current();
    {
        SharedSrwGuard guard(&settings.lock);
        if (settings.exclusions) return settings.exclusions;
    }
    // An empty set has nothing to compare, so NeverSame only fills the constructor's argument.
    return std::make_shared<ScanExclusions>(&NeverSame);
}

bool IsExcludedAccess(const wchar_t* path) noexcept {
    if (path == nullptr) return false;
    Settings& settings = Current();
    SharedSrwGuard guard(&settings.lock);
    return settings.exclusions && settings.exclusions->Excludes(path, std::wcslen(path));
}

void SetOnAccessDenyOnScanFailure(bool deny) { g_deny_on_scan_failure.store(deny); }

bool OnAccessDenyOnScanFailure() noexcept { return g_deny_on_scan_failure.load(); }

void SetOnAccessMaxFileBytes(uint32_t bytes) {
    Settings& settings = Current();
    ExclusiveSrwGuard guard(&settings.lock);
    settings.max_file_bytes = bytes;
}

uint32_t OnAccessMaxFileBytes() {
    Settings& settings = Current();
    SharedSrwGuard guard(&settings.lock);
    return settings.max_file_bytes;
}

bool IsAboveOnAccessMaxFileBytes(void* file) noexcept {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return false;
    // A file of exactly the limit is not above it: with the default, 10485760 bytes gives false
    // and 10485761 gives true.
    return static_cast<uint64_t>(size.QuadPart) > OnAccessMaxFileBytes();
}

size_t RegisterExcludedPrograms(const std::vector<std::wstring>& programs) {
    size_t refused = 0;
    for (const std::wstring& program : programs) {
        // Position 0 carries the library's "add" code; the path follows it.
        std::wstring value(1, static_cast<wchar_t>(QORFLT_TRUSTED_PROCESS_ADD));
        value += program;
        // The length counts the code character but not the terminating zero: "C:\a.exe" has 8
        // characters and is sent as 9. A refusal is counted and the remaining programs are still
        // handed over.
        if (QorFlt().FlSetOptVarlen(QORFLT_OPT_TRUSTED_PROCESS, static_cast<uint32_t>(value.size()),
                                    value.c_str()) < 0)
            ++refused;
    }
    return refused;
}
