/*
 * Turns control-pipe requests into calls of the registered callbacks, and their answers into reply
 * lines. An access passes the trusted-program check, the scanner check, the size limit and the
 * verdict cache before a job carries it to a scanner thread, while the requesting thread waits on
 * a future. Options, trusted paths, the cache, its epoch and the request counter share m_lock,
 * which is never held while a callback runs, so a callback may call the exported functions.
 * Requests reach a callback only after it was set as an option and the scanner was started.
 */
#include "simulated_driver.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "control_pipe.h"
#include "blacklist/path_case.h"

namespace qor_flt {

using qor_fltsim::ControlRequest;
using qor_fltsim::RequestKind;

namespace {

// Environment variable: a number whose bit 0 and bit 1 are the two flags FlQueryDriver reports;
// a negative number is returned as its status instead.
constexpr wchar_t kQueryFlagsVariable[] = L"QORFLT_SIM_QUERY_FLAGS";
// Test-only environment variable: "1" makes FlInvalidateCacheEntryOfFile scan the file once more
// right after it dropped the cached verdict, and cache that verdict, as an access by another
// program in that moment would. A caller that invalidates before it changes what the verdict
// depends on is then left with a stale cached verdict.
constexpr wchar_t kScanOnInvalidateVariable[] = L"QORFLT_SIM_SCAN_ON_INVALIDATE";
constexpr uint32_t kMaxScannerThreads = 5;
// Running out of this time ends the wait, not the callback: its thread stays busy until it
// returns, and the late answer is dropped.
constexpr auto kCallbackTimeout = std::chrono::seconds(120);

// A callback run on a scanner thread; the caller waits for its result.
class CallbackJob : public ScannerJob {
public:
    using Call = std::function<int32_t(uint32_t thread_index, void* context)>;
    explicit CallbackJob(Call call) : m_call(std::move(call)) {}

    void Run(uint32_t thread_index, void* context) override {
        int32_t result = m_call(thread_index, context);
        m_call = nullptr;  // releases what the call owns (the open file) before answering
        m_done.set_value(result);
    }
    // The empty optional tells the waiter that no callback ran, which no number could, since a
    // callback may return any of them, 0 included.
    void Abandon() override {
        m_call = nullptr;
        m_done.set_value(std::nullopt);
    }
    // A promise hands out its future once and throws on a second request, so a job has one waiter.
    std::future<std::optional<int32_t>> Result() { return m_done.get_future(); }

private:
    Call m_call;
    std::promise<std::optional<int32_t>> m_done;
};

// Taking the code as an argument reads GetLastError before the string work here can change it.
// Code 2 gives, for instance, "cannot open the file (error 2)".
std::string ErrorText(const char* what, DWORD error) {
    return std::string(what) + " (error " + std::to_string(error) + ")";
}

// The numbers a scan-request callback may answer; anything else judged nothing.
bool IsVerdict(int32_t answer) {
    return answer == QORFLT_VERDICT_ALLOW || answer == QORFLT_VERDICT_BLOCKED ||
           answer == QORFLT_VERDICT_CLEAN || answer == QORFLT_VERDICT_INFECTED;
}

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// High 1 and low 5 give 4294967301.
uint64_t FileTimeValue(const FILETIME& time) {
    return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// The state is read through the handle and not by path, so it describes the very file being
// scanned even if the path is replaced meanwhile.
struct AccessedFile {
    // Closed once its scan is over, or when nobody needs it.
    std::shared_ptr<FileHandle> handle;
    FileState state;
};

// Opens the file as the driver would for a scan. Returns an error text, empty on success.
std::string OpenAccessedFile(const std::wstring& path, AccessedFile* file) {
    // Full sharing lets the open succeed while another program is writing the file, and lets
    // others rename or delete it during the scan. A program that denies shared reading still makes
    // it fail.
    file->handle = std::make_shared<FileHandle>(CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file->handle->IsValid()) return ErrorText("cannot open the file", GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    // Two queries are needed: the first structure has no change time, the second has no file
    // identity.
    if (!GetFileInformationByHandle(file->handle->Get(), &info) ||
        !GetFileInformationByHandleEx(file->handle->Get(), FileBasicInfo, &basic, sizeof basic)) {
        return ErrorText("cannot query the file", GetLastError());
    }
    file->state.volume = info.dwVolumeSerialNumber;
    // The index is unique only within its volume, so it identifies a file only together with the
    // serial number.
    file->state.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    file->state.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    file->state.last_write = FileTimeValue(info.ftLastWriteTime);
    file->state.change = static_cast<uint64_t>(basic.ChangeTime.QuadPart);
    return std::string();
}

// Waits for a job submitted to the pool. Empty when the pool stopped first or it timed out.
std::optional<int32_t> AwaitJob(std::future<std::optional<int32_t>>& result, bool* timed_out) {
    *timed_out = result.wait_for(kCallbackTimeout) != std::future_status::ready;
    // After a timeout get would block until the callback ends, so it is skipped. The flag tells a
    // timeout from a stopped pool, as both give an empty result.
    return *timed_out ? std::nullopt : result.get();
}

}  // namespace

SimulatedDriver& SimulatedDriver::Get() {
    // Concurrent first calls still create just one object, and as it is never deleted, no
    // destructor stops the pool at exit.
    static SimulatedDriver* driver = new SimulatedDriver();
    return *driver;
}

QORFLT_STATUS SimulatedDriver::QueryDriver(uint8_t* flag1, uint8_t* flag2) {
    if (flag1 == nullptr || flag2 == nullptr) return QORFLT_E_INVALID_ARGUMENT;
    long flags = 3;
    wchar_t setting[32];
    DWORD length = GetEnvironmentVariableW(kQueryFlagsVariable, setting, 32);
    // A length of 32 or more is the size needed, with nothing usable copied, so the default of
    // both flags stands. Base 0 also accepts hexadecimal: 0x2 clears the first flag and sets the
    // second.
    if (length > 0 && length < 32) flags = std::wcstol(setting, nullptr, 0);
    // Returned before the outputs are written, so they keep their old values on an error.
    if (flags < 0) return static_cast<QORFLT_STATUS>(flags);
    *flag1 = (flags & 1) ? 1 : 0;
    *flag2 = (flags & 2) ? 1 : 0;
    return QORFLT_OK;
}

QORFLT_STATUS SimulatedDriver::SetOption(uint64_t option, uint64_t value) {
    // Any code that fits in 32 bits is stored, known or not. Callbacks arrive here as pointer
    // values, and setting one to 0 unregisters it.
    if ((option >> 32) != 0) return QORFLT_E_UNKNOWN_OPTION;
    std::lock_guard<std::mutex> guard(m_lock);
    m_options[option] = value;
    return QORFLT_OK;
}

QORFLT_STATUS SimulatedDriver::SetOptionVarlen(uint64_t option, uint32_t length,
                                               const wchar_t* buffer) {
    if (option != QORFLT_OPT_TRUSTED_PROCESS) return QORFLT_E_UNKNOWN_OPTION;
    // The shortest valid input is the operation character and one path character, hence 2.
    if (buffer == nullptr || length < 2 || buffer[0] != QORFLT_TRUSTED_PROCESS_ADD) {
        return QORFLT_E_INVALID_ARGUMENT;
    }
    // The operation character followed by C:\a.exe has length 9 and gives a path of 8 characters.
    // A terminator counted in the length would become part of the key and match no program, so the
    // next line refuses it.
    std::wstring path(buffer + 1, length - 1);
    if (path.find(L'\0') != std::wstring::npos) return QORFLT_E_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> guard(m_lock);
    m_trusted.insert(UpcasePath(path));
    return QORFLT_OK;
}

QORFLT_STATUS SimulatedDriver::StartScanner(uint32_t thread_count, void* context) {
    if (thread_count < 1 || thread_count > kMaxScannerThreads) return QORFLT_E_INVALID_ARGUMENT;
    // Tested before the cache is cleared, so a refused second start leaves the running scanner's
    // verdicts alone.
    if (m_pool.IsRunning()) return QORFLT_E_ALREADY_RUNNING;
    {
        // A new scanner may judge files differently from the last one.
        std::lock_guard<std::mutex> guard(m_lock);
        m_cache.clear();
        // An access served by the previous scanner may still be about to store its verdict; the
        // new epoch makes StoreCache drop it.
        ++m_cache_epoch;
    }
    return m_pool.Start(thread_count, context) ? QORFLT_OK : QORFLT_E_NO_RESOURCES;
}

QORFLT_STATUS SimulatedDriver::StopScanner() {
    // A scanner thread would wait for itself.
    if (m_pool.IsScannerThread()) return QORFLT_E_INVALID_ARGUMENT;
    // Called without m_lock, because Stop waits for callbacks and those may need the lock to
    // finish.
    m_pool.Stop();
    return QORFLT_OK;
}

QORFLT_STATUS SimulatedDriver::StopDriver() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_cache.clear();
    // Scans already under way still answer their callers, but their verdicts no longer enter the
    // cache.
    ++m_cache_epoch;
    m_trusted.clear();
    return QORFLT_OK;
}

QORFLT_STATUS SimulatedDriver::InvalidateCacheEntry(const wchar_t* path) {
    if (path == nullptr) return QORFLT_E_INVALID_ARGUMENT;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_cache.erase(UpcasePath(path));
        // Raised even when no entry existed, since a scan of this file may be running. The epoch
        // covers the whole cache, so overlapping scans of other files are not stored either and
        // simply run again at the next access.
        ++m_cache_epoch;
    }
    wchar_t setting[4];
    DWORD length = GetEnvironmentVariableW(kScanOnInvalidateVariable, setting, 4);
    // A scanner thread must not scan here: in a pool of one it would wait for a job that only it
    // could run.
    if (length == 1 && setting[0] == L'1' && !m_pool.IsScannerThread()) {
        // The lock is released by now, as AccessFile takes it again and the mutex is not
        // recursive. The reply is dropped; only the cached verdict matters.
        AccessFile(path, std::wstring(), 0);
    }
    return QORFLT_OK;
}

uint64_t SimulatedDriver::OptionValue(uint64_t option) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_options.find(option);
    // An option never set reads as 0, which means no size limit or no callback.
    return it == m_options.end() ? 0 : it->second;
}

bool SimulatedDriver::IsTrusted(const std::wstring& process_key) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_trusted.count(process_key) != 0;
}

bool SimulatedDriver::LookupCache(const std::wstring& key, const FileState& state,
                                  int32_t* verdict) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_cache.find(key);
    if (it == m_cache.end()) return false;
    if (!(it->second.state == state)) {
        m_cache.erase(it);  // another file, or written since its scan
        return false;
    }
    *verdict = it->second.verdict;
    return true;
}

void SimulatedDriver::StoreCache(const std::wstring& key, const CachedVerdict& entry,
                                 uint64_t epoch) {
    std::lock_guard<std::mutex> guard(m_lock);
    // If the scan began at epoch 7 and an invalidation made it 8, the verdict is dropped, since it
    // may rest on what held before.
    if (epoch == m_cache_epoch) m_cache[key] = entry;
}

uint64_t SimulatedDriver::CacheEpoch() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cache_epoch;
}

std::string SimulatedDriver::HandleControlLine(const std::string& line) {
    ControlRequest request;
    if (!qor_fltsim::ParseRequest(line, &request)) {
        return qor_fltsim::EncodeErrorReply("malformed request");
    }
    switch (request.kind) {
        case RequestKind::kAccess:
            return HandleAccess(request);
        case RequestKind::kDriveRoot:
            return HandleDriveRoot(request);
        case RequestKind::kCancel:
            return HandleCancel(request);
        case RequestKind::kScannerStop:
            return HandleScannerStop(request);
    }
    // Reached only when the kind is none of the enumerators.
    return qor_fltsim::EncodeErrorReply("malformed request");
}

std::string SimulatedDriver::HandleAccess(const ControlRequest& request) {
    std::wstring path, process;
    if (!qor_fltsim::Utf8ToWide(request.path, &path) ||
        !qor_fltsim::Utf8ToWide(request.process, &process)) {
        return qor_fltsim::EncodeErrorReply("path is not UTF-8");
    }
    return AccessFile(path, process, request.flags);
}

std::string SimulatedDriver::AccessFile(const std::wstring& path, const std::wstring& process,
                                        uint32_t flags) {
    // Decided before the file is opened, so a trusted program is allowed even if the path does not
    // exist.
    if (!process.empty() && IsTrusted(UpcasePath(process))) {
        return qor_fltsim::EncodeAccessReply(0, true, qor_fltsim::kHowTrusted);
    }
    auto callback = CallbackOption<QORFLT_SCAN_REQUEST_CALLBACK>(QORFLT_CB_SCAN_REQUEST);
    if (callback == nullptr || !m_pool.IsRunning()) {
        return qor_fltsim::EncodeAccessReply(0, true, qor_fltsim::kHowNoScanner);
    }
    AccessedFile file;
    std::string error = OpenAccessedFile(path, &file);
    if (!error.empty()) return qor_fltsim::EncodeErrorReply(error);
    uint64_t max_size = OptionValue(QORFLT_OPT_MAX_SCAN_SIZE);
    // The limit itself is still scanned: with a limit of 1000, a file of 1000 bytes is scanned and
    // one of 1001 is allowed unscanned.
    if (max_size != 0 && file.state.size > max_size) {
        return qor_fltsim::EncodeAccessReply(0, true, qor_fltsim::kHowTooLarge);
    }
    std::wstring key = UpcasePath(path);
    int32_t verdict = 0;
    if (LookupCache(key, file.state, &verdict)) {
        return qor_fltsim::EncodeAccessReply(verdict, !QorFltVerdictDeniesAccess(verdict),
                                             qor_fltsim::kHowCached);
    }
    // Must be read before the job is submitted; read afterwards, it would hide an invalidation
    // that happened during the scan.
    uint64_t epoch = CacheEpoch();
    bool timed_out = false;
    std::optional<int32_t> answer =
        ScanOnScannerThread(callback, path, flags, file.handle, &timed_out);
    if (timed_out) return qor_fltsim::EncodeErrorReply("the scan did not finish in time");
    // The pool can stop after the check above, before or after the job was queued.
    if (!answer) return qor_fltsim::EncodeAccessReply(0, true, qor_fltsim::kHowNoScanner);
    // Other answers still go to the client but are not kept. The stored state dates from before
    // the scan, so a write during the scan makes the next lookup miss.
    if (IsVerdict(*answer)) StoreCache(key, CachedVerdict{*answer, file.state}, epoch);
    return qor_fltsim::EncodeAccessReply(*answer, !QorFltVerdictDeniesAccess(*answer),
                                         qor_fltsim::kHowScanned);
}

std::optional<int32_t> SimulatedDriver::ScanOnScannerThread(QORFLT_SCAN_REQUEST_CALLBACK callback,
                                                            const std::wstring& path,
                                                            uint32_t flags,
                                                            std::shared_ptr<FileHandle> file,
                                                            bool* timed_out) {
    uint32_t pass_on;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        pass_on = m_next_request++;
    }
    // Everything is captured by value, because after a timeout this function returns while the
    // callback may still be using the path and the handle.
    auto job = std::make_shared<CallbackJob>([=](uint32_t index, void* context) {
        void* handle_cell = file->Get();
        int32_t result = callback(index, pass_on, path.c_str(), &handle_cell, 0, 0, 0, 0, flags, 0,
                                  0, 0, 0, context);
        file->Reset();  // whatever the callback left in the cell
        return result;
    });
    auto result = job->Result();
    *timed_out = false;
    // A refused job is neither run nor abandoned, so waiting for it would last the whole timeout.
    if (!m_pool.Submit(job)) return std::nullopt;
    return AwaitJob(result, timed_out);
}

std::string SimulatedDriver::HandleDriveRoot(const ControlRequest& request) {
    auto callback = CallbackOption<QORFLT_DRIVE_ROOT_CALLBACK>(QORFLT_CB_DRIVE_ROOT);
    if (callback == nullptr) return qor_fltsim::EncodeErrorReply("no drive-root callback");
    // Going through unsigned char prevents sign extension: byte 0xC4 becomes 0x00C4, not 0xFFC4.
    wchar_t letter = static_cast<wchar_t>(static_cast<unsigned char>(request.drive_letter[0]));
    int32_t number = request.drive_number;
    auto job = std::make_shared<CallbackJob>([=](uint32_t index, void* context) {
        // The callback gets the address of a copy that lives as long as its own call, even if the
        // waiter has given up.
        wchar_t letter_cell = letter;
        return callback(index, &letter_cell, 0, 0, number, 0, 0, 0, 0, context);
    });
    auto result = job->Result();
    if (!m_pool.Submit(job)) return qor_fltsim::EncodeErrorReply("no scanner running");
    bool timed_out = false;
    std::optional<int32_t> answer = AwaitJob(result, &timed_out);
    if (!answer)
        return qor_fltsim::EncodeErrorReply(timed_out ? "timed out" : "no scanner running");
    return qor_fltsim::EncodeValueReply(*answer);
}

std::string SimulatedDriver::HandleCancel(const ControlRequest& request) {
    auto callback = CallbackOption<QORFLT_CANCEL_CALLBACK>(QORFLT_CB_CANCEL);
    if (callback == nullptr) return qor_fltsim::EncodeErrorReply("no cancel callback");
    {
        // A scan cut short judged nothing: its verdict must not be served from the cache later.
        std::lock_guard<std::mutex> guard(m_lock);
        // Raised before the callback runs, since the cancelled scan could otherwise end and store
        // its verdict first. It applies to all scans under way, not just the thread named in the
        // request.
        ++m_cache_epoch;
    }
    // Capture by reference works here because RunBeside calls the lambda on this thread and
    // returns after it.
    uint8_t answer = 0;
    // Beside the scanner threads: the cancel must reach a scan that is still running.
    bool ran = m_pool.RunBeside(
        [&](void* context) { answer = callback(request.thread_index, 0, 0, context); });
    if (!ran) return qor_fltsim::EncodeErrorReply("no scanner running");
    return qor_fltsim::EncodeValueReply(answer);
}

std::string SimulatedDriver::HandleScannerStop(const ControlRequest& request) {
    auto callback = CallbackOption<QORFLT_SCANNER_STOP_CALLBACK>(QORFLT_CB_SCANNER_STOP);
    if (callback == nullptr) return qor_fltsim::EncodeErrorReply("no scanner-stop callback");
    // Delivered on a thread of its own, which may stop and restart the scanner from inside;
    // FlStopScanner waits for it like for any other callback.
    auto done = std::make_shared<std::promise<uint8_t>>();
    std::future<uint8_t> result = done->get_future();
    uint32_t flags = request.flags;
    bool delivered = m_pool.RunOnOwnThread([done, callback, flags](void* context) {
        uint8_t answer = 0;
        try {
            answer = callback(0, flags, context);
        } catch (...) {
            // Nothing may end the thread from inside; the answer stays 0.
        }
        // Placed after the try block so that the promise is set exactly once, whether or not the
        // callback threw.
        done->set_value(answer);
    });
    if (!delivered) return qor_fltsim::EncodeErrorReply("no scanner running");
    if (result.wait_for(kCallbackTimeout) != std::future_status::ready) {
        return qor_fltsim::EncodeErrorReply("timed out");
    }
    return qor_fltsim::EncodeValueReply(result.get());
}

}  // namespace qor_flt
