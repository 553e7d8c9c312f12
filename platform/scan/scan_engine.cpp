// SCAN.DLL: the exported engine functions over the signature scanner.
#define SCANENGINE_BUILD_DLL
#include "engine/scan_engine_api.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "signature_scanner.h"
#include "win_handles.h"

namespace {

using qor_scan::CompiledSignatures;
using qor_scan::ScanFinding;
using qor_scan::SignatureScan;

constexpr size_t kChunkSize = 1 << 20;
// Test-only environment variable, unset in normal use: a text of up to 63 characters. A file
// whose content begins with it makes a scan raise an access violation inside the engine, so
// that the caller's handling of engine faults can be shown.
constexpr char kFaultMarkerVariable[] = "QORSCAN_SIM_FAULT_MARKER";
// Test-only environment variable, unset in normal use: a text of up to 63 characters. A file
// whose content begins with it makes a scan hang, deaf to stop requests, for as long as the
// variable holds that text, so that the caller's handling of a stuck engine can be shown.
constexpr char kHangMarkerVariable[] = "QORSCAN_SIM_HANG_MARKER";
constexpr DWORD kHangPollMs = 20;
// Test-only environment variable, unset in normal use: a text of up to 63 characters. A file
// whose content begins with it cannot be read by a scan (SCAN_E_READ_FAILED), as a file whose
// content another handle holds locked on Windows, which Wine does not enforce on reads.
constexpr char kUnreadableMarkerVariable[] = "QORSCAN_SIM_UNREADABLE_MARKER";
// Test-only environment variable, unset in normal use: a text of up to 63 characters. A scan of a
// file whose content begins with it waits before reading, as a large file takes its time, so that
// a cancel can meet a running scan.
constexpr char kSlowMarkerVariable[] = "QORSCAN_SIM_SLOW_MARKER";
constexpr DWORD kSlowScanMs = 4000;
constexpr LONGLONG kMaxDatabaseSize = 16 << 20;
// Test-only environment variable, unset in normal use: the path of a resume file. A scan that has
// opened its file writes "<path>.paused" and waits before reading until the resume file exists,
// so that a test can change the file system while the engine holds the file.
constexpr wchar_t kPauseVariable[] = L"QORSCAN_SIM_PAUSE_FILE";
constexpr wchar_t kPausedSuffix[] = L".paused";
constexpr DWORD kPauseLimitMs = 60000;
constexpr DWORD kPausePollMs = 20;

// Puts the caller's file pointer back where it was; a synchronous handle moves it on every read,
// even with an explicit offset.
class FilePointerKeeper {
public:
    explicit FilePointerKeeper(HANDLE file) : m_file(file), m_saved{} {
        LARGE_INTEGER zero{};
        m_valid = SetFilePointerEx(file, zero, &m_saved, FILE_CURRENT) != FALSE;
    }
    ~FilePointerKeeper() {
        if (m_valid) SetFilePointerEx(m_file, m_saved, nullptr, FILE_BEGIN);
    }
    FilePointerKeeper(const FilePointerKeeper&) = delete;
    FilePointerKeeper& operator=(const FilePointerKeeper&) = delete;

private:
    HANDLE m_file;
    LARGE_INTEGER m_saved;
    bool m_valid;
};

struct Instance {
    // The database current when the instance was made: a later initialisation that read a
    // changed one reaches only the instances made after it.
    std::shared_ptr<const CompiledSignatures> signatures;
    std::mutex scan_lock;  // one scan at a time; the stop request does not take it
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> match_hashes{false};
    std::atomic<bool> on_demand{false};
    std::vector<uint8_t> buffer;
    std::wstring threat;  // handed out until the next scan on this instance
};

struct EngineState {
    std::mutex lock;
    int init_count = 0;
    std::shared_ptr<const CompiledSignatures> signatures;
    std::map<SCAN_INSTANCE, std::shared_ptr<Instance>> instances;
    SCAN_INSTANCE next_instance = 1;
};

EngineState& Engine() {
    static EngineState state;
    return state;
}

// What a scan needs, held so that a concurrent destroy or shutdown cannot pull it away.
struct ScanTarget {
    std::shared_ptr<Instance> instance;
};

SCAN_RESULT FindTarget(SCAN_INSTANCE handle, ScanTarget* target) {
    EngineState& engine = Engine();
    std::lock_guard<std::mutex> guard(engine.lock);
    if (engine.init_count == 0) return SCAN_E_NOT_INITIALIZED;
    auto it = engine.instances.find(handle);
    if (it == engine.instances.end()) return SCAN_E_BAD_INSTANCE;
    target->instance = it->second;
    return SCAN_OK;
}

SCAN_RESULT ReadDatabaseText(const std::wstring& path, std::string* text) {
    const FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) {
        DWORD error = GetLastError();
        bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return missing ? SCAN_E_NO_DATABASE : SCAN_E_BAD_DATABASE;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart > kMaxDatabaseSize) {
        return SCAN_E_BAD_DATABASE;
    }
    text->resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    if (!text->empty() &&
        (!ReadFile(file.Get(), &(*text)[0], static_cast<DWORD>(text->size()), &got, nullptr) ||
         got != text->size())) {
        return SCAN_E_BAD_DATABASE;
    }
    return SCAN_OK;
}

SCAN_RESULT LoadSignatures(const wchar_t* folder,
                           std::shared_ptr<const CompiledSignatures>* signatures) {
    if (folder == nullptr) return SCAN_E_BAD_FOLDER;
    DWORD attributes = GetFileAttributesW(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return SCAN_E_BAD_FOLDER;
    }
    std::wstring path(folder);
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += SCAN_DATABASE_FILE_NAME;
    std::string text;
    SCAN_RESULT result = ReadDatabaseText(path, &text);
    if (result != SCAN_OK) return result;
    qor_scan::SignatureSet set;
    size_t bad_line = 0;
    if (!qor_scan::ParseSignatureDatabase(text, &set, &bad_line)) return SCAN_E_BAD_DATABASE;
    *signatures = std::make_shared<const CompiledSignatures>(std::move(set));
    return SCAN_OK;
}

bool ReadAt(HANDLE file, HANDLE event, uint64_t offset, uint8_t* buffer, DWORD size, DWORD* got) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    overlapped.hEvent = event;
    *got = 0;
    if (ReadFile(file, buffer, size, got, &overlapped)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        if (GetOverlappedResult(file, &overlapped, got, TRUE)) return true;
        error = GetLastError();
    }
    *got = 0;
    return error == ERROR_HANDLE_EOF;
}

// The text a test marker variable holds (1 to 63 characters), or an empty string.
std::string MarkerText(const char* variable) {
    char marker[64];
    DWORD length = GetEnvironmentVariableA(variable, marker, sizeof marker);
    if (length == 0 || length >= sizeof marker) return std::string();
    return std::string(marker, length);
}

bool StartsWith(HANDLE file, const std::string& marker) {
    if (marker.empty()) return false;
    FilePointerKeeper keeper(file);
    const KernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    uint8_t head[64];
    DWORD got = 0;
    const DWORD length = static_cast<DWORD>(marker.size());
    return event.IsValid() && ReadAt(file, event.Get(), 0, head, length, &got) && got == length &&
           std::memcmp(head, marker.data(), length) == 0;
}

bool NamedFileStartsWith(const wchar_t* path, const std::string& marker) {
    if (marker.empty()) return false;
    const FileHandle file(CreateFileW(path, GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
    return file.IsValid() && StartsWith(file.Get(), marker);
}

// A stuck engine call, with nothing of the engine held (no lock, no open handle): it ignores
// stop requests and ends only when the variable no longer holds the marker.
void HangWhileMarked(const std::string& marker) {
    while (MarkerText(kHangMarkerVariable) == marker) Sleep(kHangPollMs);
}

// A real access violation in the engine's own code, raised with nothing of the engine held (no
// lock, no open handle).
void RaiseTestFault() {
    static int* volatile nowhere = nullptr;
    *nowhere = 0;
}

// Bounded, and ended by a stop request, so a test that never resumes cannot hold an engine.
void PauseIfAsked(const Instance& instance) {
    wchar_t resume[MAX_PATH];
    const DWORD room = MAX_PATH - (sizeof kPausedSuffix / sizeof kPausedSuffix[0]);
    DWORD length = GetEnvironmentVariableW(kPauseVariable, resume, room);
    if (length == 0 || length >= room) return;
    wchar_t paused[MAX_PATH];
    wcscpy(paused, resume);
    wcscat(paused, kPausedSuffix);
    {
        const FileHandle marker(
            CreateFileW(paused, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    }
    for (DWORD waited = 0; waited < kPauseLimitMs && !instance.stop_requested.load();
         waited += kPausePollMs) {
        if (GetFileAttributesW(resume) != INVALID_FILE_ATTRIBUTES) return;
        Sleep(kPausePollMs);
    }
}

// Ended early by a stop request, which the read after it then honours.
void WaitIfSlow(HANDLE file, const Instance& instance) {
    if (!StartsWith(file, MarkerText(kSlowMarkerVariable))) return;
    for (DWORD waited = 0; waited < kSlowScanMs && !instance.stop_requested.load();
         waited += kPausePollMs) {
        Sleep(kPausePollMs);
    }
}

enum class ReadOutcome { kFinished, kStopped, kFailed };

// Feeds the whole file, from offset 0, to the scan; checks the stop request between chunks.
ReadOutcome FeedFile(HANDLE file, Instance& instance, SignatureScan* scan) {
    FilePointerKeeper keeper(file);
    const KernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.IsValid()) return ReadOutcome::kFailed;
    PauseIfAsked(instance);
    WaitIfSlow(file, instance);
    uint64_t offset = 0;
    for (;;) {
        if (instance.stop_requested.load()) return ReadOutcome::kStopped;
        DWORD got = 0;
        if (!ReadAt(file, event.Get(), offset, instance.buffer.data(),
                    static_cast<DWORD>(instance.buffer.size()), &got)) {
            return ReadOutcome::kFailed;
        }
        if (got == 0 || !scan->Feed(instance.buffer.data(), got)) return ReadOutcome::kFinished;
        offset += got;
    }
}

struct FileReport {
    ReadOutcome outcome = ReadOutcome::kFailed;
    ScanFinding finding;
};

std::optional<uint64_t> FileSize(HANDLE file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return std::nullopt;
    return static_cast<uint64_t>(size.QuadPart);
}

FileReport ScanOpenFile(const ScanTarget& target, HANDLE file) {
    SignatureScan scan(*target.instance->signatures, target.instance->match_hashes.load(),
                       FileSize(file));
    FileReport report;
    report.outcome = FeedFile(file, *target.instance, &scan);
    if (report.outcome == ReadOutcome::kFinished) report.finding = scan.Finish();
    return report;
}

FileReport ScanNamedFile(const ScanTarget& target, const wchar_t* path) {
    const FileHandle file(CreateFileW(path, GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.IsValid()) return FileReport{};
    return ScanOpenFile(target, file.Get());
}

// The drive root's own files, up to the first detection; unreadable files are passed over.
FileReport ScanDriveRoot(const ScanTarget& target, const wchar_t* root) {
    std::wstring base(root);
    if (!base.empty() && base.back() != L'\\') base += L'\\';
    WIN32_FIND_DATAW entry;
    const FindHandle find(FindFirstFileW((base + L"*").c_str(), &entry));
    if (!find.IsValid()) return FileReport{};
    FileReport clean;
    clean.outcome = ReadOutcome::kFinished;
    do {
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        FileReport report = ScanNamedFile(target, (base + entry.cFileName).c_str());
        if (report.outcome == ReadOutcome::kStopped) return report;
        if (report.outcome == ReadOutcome::kFinished &&
            report.finding.kind != ScanFinding::kClean) {
            return report;
        }
    } while (FindNextFileW(find.Get(), &entry));
    return clean;
}

// Turns a report into the caller's cells. Returns the function's result.
SCAN_RESULT Publish(const FileReport& report, Instance& instance, bool on_demand_statuses,
                    uint32_t* status, uint32_t* extra, const wchar_t** threat_name) {
    if (report.outcome == ReadOutcome::kFailed) {
        if (!on_demand_statuses) return SCAN_E_READ_FAILED;
        *status = SCAN_STATUS_FAILED;
        return SCAN_OK;
    }
    if (report.outcome == ReadOutcome::kStopped) {
        *status = SCAN_STATUS_STOPPED;
        return SCAN_OK;
    }
    const ScanFinding& finding = report.finding;
    if (finding.kind == ScanFinding::kClean) {
        *status = SCAN_STATUS_CLEAN;
        return SCAN_OK;
    }
    instance.threat.assign(finding.threat->begin(), finding.threat->end());
    *threat_name = instance.threat.c_str();
    *extra = static_cast<uint32_t>(finding.offset);
    if (on_demand_statuses) {
        *status = SCAN_STATUS_DONE;
    } else {
        *status = finding.kind == ScanFinding::kPattern ? SCAN_STATUS_PATTERN_MATCH
                                                        : SCAN_STATUS_HASH_MATCH;
    }
    return SCAN_OK;
}

// Runs one scan on an instance: resets its outputs, then scans with `run`. A stop request made
// before the scan began stops it, as one made during it does; the scan that was stopped uses
// the request up.
template <typename Run>
SCAN_RESULT RunScan(SCAN_INSTANCE handle, bool by_name, uint32_t* status, uint32_t* extra,
                    const wchar_t** threat_name, Run run) {
    if (status == nullptr || extra == nullptr || threat_name == nullptr) {
        return SCAN_E_BAD_ARGUMENT;
    }
    ScanTarget target;
    SCAN_RESULT result = FindTarget(handle, &target);
    if (result != SCAN_OK) return result;
    Instance& instance = *target.instance;
    std::lock_guard<std::mutex> guard(instance.scan_lock);
    instance.threat.clear();
    *status = SCAN_STATUS_CLEAN;
    *extra = 0;
    *threat_name = nullptr;
    FileReport report = run(target);
    if (report.outcome == ReadOutcome::kStopped) instance.stop_requested.store(false);
    bool on_demand_statuses = by_name && instance.on_demand.load();
    return Publish(report, instance, on_demand_statuses, status, extra, threat_name);
}

}  // namespace

extern "C" {

// Every initialisation reads the database, outside the lock so that scans go on meanwhile; a
// caller makes new instances to scan with what it read.
SCAN_RESULT SCANENGINE_CALL ScanEngine_Initialize(const wchar_t* folder, const wchar_t*) {
    std::shared_ptr<const CompiledSignatures> signatures;
    try {
        SCAN_RESULT result = LoadSignatures(folder, &signatures);
        if (result != SCAN_OK) return result;
    } catch (const std::bad_alloc&) {
        return SCAN_E_FAILURE;
    }
    EngineState& engine = Engine();
    std::lock_guard<std::mutex> guard(engine.lock);
    engine.signatures = std::move(signatures);
    ++engine.init_count;
    return SCAN_OK;
}

SCAN_RESULT SCANENGINE_CALL ScanEngine_Uninitialize(void) {
    EngineState& engine = Engine();
    std::lock_guard<std::mutex> guard(engine.lock);
    if (engine.init_count == 0) return SCAN_E_NOT_INITIALIZED;
    if (--engine.init_count > 0) return SCAN_E_STILL_IN_USE;
    engine.instances.clear();
    engine.signatures.reset();
    return SCAN_OK;
}

SCAN_RESULT SCANENGINE_CALL ScanEngine_CreateInstance(SCAN_INSTANCE* instance) {
    if (instance == nullptr) return SCAN_E_BAD_ARGUMENT;
    EngineState& engine = Engine();
    std::lock_guard<std::mutex> guard(engine.lock);
    if (engine.init_count == 0) return SCAN_E_NOT_INITIALIZED;
    try {
        auto created = std::make_shared<Instance>();
        created->signatures = engine.signatures;
        created->buffer.resize(kChunkSize);
        SCAN_INSTANCE handle = engine.next_instance++;
        engine.instances.emplace(handle, std::move(created));
        *instance = handle;
    } catch (const std::bad_alloc&) {
        return SCAN_E_FAILURE;
    }
    return SCAN_OK;
}

SCAN_RESULT SCANENGINE_CALL ScanEngine_DestroyInstance(SCAN_INSTANCE instance) {
    EngineState& engine = Engine();
    std::lock_guard<std::mutex> guard(engine.lock);
    if (engine.init_count == 0) return SCAN_E_NOT_INITIALIZED;
    return engine.instances.erase(instance) == 1 ? SCAN_OK : SCAN_E_BAD_INSTANCE;
}

SCAN_RESULT SCANENGINE_CALL ScanEngine_SetIntOption(SCAN_INSTANCE instance, int32_t option,
                                                    int32_t value) {
    ScanTarget target;
    SCAN_RESULT result = FindTarget(instance, &target);
    if (result != SCAN_OK) return result;
    switch (option) {
        case SCAN_OPT_STOP:
            target.instance->stop_requested.store(value != 0);
            return SCAN_OK;
        case SCAN_OPT_HASH_SIGNATURES:
            target.instance->match_hashes.store(value != 0);
            return SCAN_OK;
        case SCAN_OPT_ON_DEMAND:
            target.instance->on_demand.store(value != 0);
            return SCAN_OK;
        default:
            return SCAN_E_UNKNOWN_OPTION;
    }
}

SCAN_RESULT SCANENGINE_CALL ScanEngine_ScanObjectByHandle(SCAN_INSTANCE instance, void* file,
                                                          const wchar_t*, uint32_t,
                                                          uint32_t* status, uint32_t* extra,
                                                          const wchar_t** threat_name, uint32_t) {
    if (file == nullptr || file == INVALID_HANDLE_VALUE) return SCAN_E_BAD_ARGUMENT;
    if (StartsWith(file, MarkerText(kFaultMarkerVariable))) RaiseTestFault();
    const std::string hang_marker = MarkerText(kHangMarkerVariable);
    if (StartsWith(file, hang_marker)) HangWhileMarked(hang_marker);
    if (StartsWith(file, MarkerText(kUnreadableMarkerVariable))) return SCAN_E_READ_FAILED;
    return RunScan(instance, false, status, extra, threat_name,
                   [file](const ScanTarget& target) { return ScanOpenFile(target, file); });
}

SCAN_RESULT SCANENGINE_CALL ScanEngine_ScanObject(SCAN_INSTANCE instance, uint32_t kind,
                                                  const wchar_t* path, uint32_t, uint32_t* status,
                                                  uint32_t* extra, const wchar_t** threat_name,
                                                  uint32_t, const wchar_t*) {
    if (path == nullptr) return SCAN_E_BAD_ARGUMENT;
    if (kind == SCAN_KIND_FILE) {
        if (NamedFileStartsWith(path, MarkerText(kFaultMarkerVariable))) RaiseTestFault();
        const std::string hang_marker = MarkerText(kHangMarkerVariable);
        if (NamedFileStartsWith(path, hang_marker)) HangWhileMarked(hang_marker);
        return RunScan(instance, true, status, extra, threat_name,
                       [path](const ScanTarget& target) { return ScanNamedFile(target, path); });
    }
    if (kind == SCAN_KIND_DRIVE_ROOT) {
        return RunScan(instance, true, status, extra, threat_name,
                       [path](const ScanTarget& target) { return ScanDriveRoot(target, path); });
    }
    return SCAN_E_BAD_ARGUMENT;
}

}  // extern "C"

namespace __gnu_cxx {
// The static C++ runtime's release of its emergency exception buffer (about 20 kB), which
// nothing else frees.
void __freeres();
}  // namespace __gnu_cxx

// The service reloads this library after engine faults: each unload must give back what the
// static runtime took at the load, or every reload keeps it. Not at the process's end, where
// nothing is reused.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) __gnu_cxx::__freeres();
    return TRUE;
}
