/*
 * Ties the engine table to the filter library and carries that connection through starts, stops
 * and the library's own scanner stops. A start queries the driver, registers the callbacks, fills
 * the engine slots, starts the scanner and then applies the options. The lifecycle lock guards the
 * marks for started, stopping and restarting, and one condition variable serves both a stop
 * waiting for a restart to end and a restart waiting between tries. On-demand deletions and
 * self-tests take turns on a slot of their own, under a separate lock.
 */
#include "mini_driver_interface.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/annotated_locks.h"
#include "common/retry_backoff.h"
#include "driver_callbacks.h"
#include "engine/engine_events.h"
#include "on_access_settings.h"
#include "qorflt_loader.h"
#include "engine/scan_engine_loader.h"
#include "engine/scanner_engine.h"
#include "self_test_sample.h"
#include "eventlog/svc_event_log.h"
#include "common/text_conversion.h"

namespace {

struct CallbackRegistration {
    uint32_t option;
    void* callback;
    int32_t failure_code;
};

// Called with the library's callback type named, so a signature that drifts from it fails to
// build.
template <typename Callback>
void* Address(Callback callback) {
    return reinterpret_cast<void*>(callback);
}

int32_t SetOption(uint32_t option, uint64_t value) { return QorFlt().FlSetOpt(option, value); }

static_assert(MiniDriverInterface::kScanningSlots == QORFLT_SCANNER_THREADS,
              "one scanning slot per scanner thread of the library");

}  // namespace

MiniDriverInterface::MiniDriverInterface()
    : m_client_pipe(nullptr),
      m_black_list(nullptr),
      m_started(false),
      m_lifecycle_changed(CONDITION_VARIABLE_INIT),
      m_stopping(false),
      m_restarting(false),
      m_restarted(false) {}

MiniDriverInterface::~MiniDriverInterface() = default;

void MiniDriverInterface::SetBlackList(BlackListManager* black_list) { m_black_list = black_list; }

void MiniDriverInterface::SetClientPipe(OasvcClientPipe* client_pipe) {
    m_client_pipe = client_pipe;
    m_engines.SetClientPipe(client_pipe);
}

bool MiniDriverInterface::IsStarted() const {
    SharedSrwGuard guard(&m_lifecycle_lock);
    return m_started;
}

void MiniDriverInterface::SetStarted(bool started) {
    // A successful start withdraws the mark OnScannerStop sets when the scanner is told to stay
    // down, so failed scans are answered by the deny-on-failure setting again. Passing false
    // leaves that mark alone.
    if (started) SetScanningEnded(false);
    ExclusiveSrwGuard guard(&m_lifecycle_lock);
    m_started = started;
}

EngineTable& MiniDriverInterface::Engines() { return m_engines; }

const EngineTable& MiniDriverInterface::Engines() const { return m_engines; }

CleanVerdictRecord& MiniDriverInterface::CleanVerdicts() { return m_clean_verdicts; }

// Taken after the renewal: a clean answer recorded from then on came from a scan that began
// after it (the callback keeps none whose scan overlapped a renewal), on a new engine.
EngineTable::Renewal MiniDriverInterface::RenewEngines(size_t* forgotten) {
    const EngineTable::Renewal renewal = m_engines.RenewEngines();
    const std::vector<std::wstring> kept = m_clean_verdicts.TakeAll();
    for (const std::wstring& path : kept) QorFlt().FlInvalidateCacheEntryOfFile(path.c_str());
    // Counts the paths handed to the library, whatever each call returned.
    if (forgotten) *forgotten = kept.size();
    return renewal;
}

int32_t MiniDriverInterface::Start() {
    {
        // A start after a stop makes restarts possible again.
        ExclusiveSrwGuard guard(&m_lifecycle_lock);
        // While a restart is under way the stop mark stays: clearing it could send a restart that
        // Stop is waiting for back into its retries.
        if (!m_restarting) m_stopping = false;
    }
    m_engines.AllowRepairs();
    return StartConnection(false);
}

// Gives 0 or a negative code that tells the failed step: RegisterCallbacks uses -4 to -15,
// ApplyStartSettings -19 to -24, and the result of Fill is passed on unchanged.
// RestartUntilStarted puts this number in its event text, so the codes should stay distinct.
int32_t MiniDriverInterface::StartConnection(bool restarting) {
    if (IsStarted()) return -3;
    uint8_t driver_loaded = 0;
    uint8_t cache_available = 0;
    if (QorFlt().FlQueryDriver(&driver_loaded, &cache_available) < 0) return -1;
    if (!driver_loaded) return -2;

    int32_t result = RegisterCallbacks();
    if (result != 0) return result;
    m_engines.ReloadLibraryIfDue();
    if (restarting) {
        // Without engines the library would answer every access with "no scanner", blocked
        // files included; empty slots answer from the list instead.
        result = m_engines.FillOrRepair();
        // A shortfall is only reported. The result is set anew further down, so missing engines
        // alone do not make RestartUntilStarted try again.
        if (result != 0) {
            std::wstring text = L"Antivirus engine restarted without all its engines " +
                                std::to_wstring(result) +
                                L", slots without one answer from the black list until made anew";
            ReportEngineEvent(text.c_str(), SVC_EVENT_ENGINES_DEGRADED);
        }
    } else {
        result = m_engines.Fill();
        if (result != 0) return result;
    }
    // The library hands this pointer back as the callbacks' context, so the object must outlive
    // the library's scanner. Callbacks and slots are set up before this call because requests can
    // arrive once the scanner runs.
    if (QorFlt().FlStartScanner2(1, QORFLT_SCANNER_THREADS, 1, 0, 6, 0, this) < 0) return -17;

    result = ApplyStartSettings();
    if (result != 0) {
        // The scanner already runs here but m_started is not yet set, so this path has to take it
        // down itself.
        RunStopSequence();
        return result;
    }
    SetStarted(true);
    return 0;
}

// Registers in table order and stops at the first refusal with that entry's code. A refused cancel
// callback, for example, gives -13 with the nine before it set and the last two not tried. The
// next start goes through the whole table again.
int32_t MiniDriverInterface::RegisterCallbacks() {
    const CallbackRegistration registrations[] = {
        {QORFLT_CB_NOTIFY_3, Address<QORFLT_NOTIFY_INT_CALLBACK>(&DriverCallbacks::ReturnZero), -4},
        {QORFLT_CB_NOTIFY_4, Address<QORFLT_NOTIFY_INT_CALLBACK>(&DriverCallbacks::ReturnZero), -5},
        {QORFLT_CB_NOTIFY_1, Address<QORFLT_NOTIFY_INT_CALLBACK>(&DriverCallbacks::ReturnZero), -6},
        {QORFLT_CB_NOTIFY_2, Address<QORFLT_NOTIFY_INT_CALLBACK>(&DriverCallbacks::ReturnZero), -7},
        {QORFLT_CB_SCAN_REQUEST,
         Address<QORFLT_SCAN_REQUEST_CALLBACK>(&DriverCallbacks::OnScanRequest), -8},
        {QORFLT_CB_NOTIFY_F, Address<QORFLT_NOTIFY_INT_CALLBACK>(&DriverCallbacks::ReturnZero), -9},
        {QORFLT_CB_DRIVE_ROOT, Address<QORFLT_DRIVE_ROOT_CALLBACK>(&DriverCallbacks::OnVolumeScan),
         -10},
        {QORFLT_CB_NOTIFY_7, Address<QORFLT_NOTIFY_INT_CALLBACK>(&DriverCallbacks::ReturnOne), -11},
        {QORFLT_CB_NOTIFY_8, Address<QORFLT_NOTIFY_INT_CALLBACK>(&DriverCallbacks::ReturnOne), -12},
        {QORFLT_CB_CANCEL, Address<QORFLT_CANCEL_CALLBACK>(&DriverCallbacks::OnScanCancel), -13},
        {QORFLT_CB_NOTIFY_E, Address<QORFLT_NOTIFY_BOOL_CALLBACK>(&DriverCallbacks::ReturnTrue),
         -14},
        {QORFLT_CB_SCANNER_STOP,
         Address<QORFLT_SCANNER_STOP_CALLBACK>(&DriverCallbacks::OnScannerStop), -15},
    };
    for (const CallbackRegistration& registration : registrations) {
        if (SetOption(registration.option, reinterpret_cast<uintptr_t>(registration.callback)) < 0)
            return registration.failure_code;
    }
    return 0;
}

int32_t MiniDriverInterface::ApplyStartSettings() {
    DWORD process_id = GetCurrentProcessId();
    if (SetOption(QORFLT_OPT_SERVICE_PID, process_id) < 0) return -19;
    if (SetOption(QORFLT_OPT_SERVICE_PID_ALT, process_id) < 0) return -20;
    if (SetOption(QORFLT_OPT_EXCLUDE_SERVICE, 1) < 0) return -22;
    // Whatever nonzero value comes back is reported as -23.
    if (RegisterTrustedProcesses() != 0) return -23;
    if (SetOption(QORFLT_OPT_MAX_SCAN_SIZE, ON_ACCESS_LIBRARY_MAX_SCAN_SIZE) < 0) return -24;
    return 0;
}

// Sets the stop mark before waiting, so that BeginRestart refuses new restarts and a restart
// between tries is woken, gives up and calls EndRestart, which wakes this wait in turn. Only then
// are the marks read, since the restart may have changed m_started.
int32_t MiniDriverInterface::Stop() {
    bool library_may_run;
    {
        ExclusiveSrwGuard guard(&m_lifecycle_lock);
        m_stopping = true;
        WakeAllConditionVariable(&m_lifecycle_changed);
        while (m_restarting) m_lifecycle_lock.Wait(&m_lifecycle_changed, INFINITE);
        // A restart's scanner-stop thread may still be on its way out of the library.
        library_may_run = m_started || m_restarted;
        // A restart that gave up leaves m_started false but this mark true, so the stop sequence
        // still runs. Clearing it lets a second Stop return early.
        m_restarted = false;
    }
    m_engines.EndRepairs();
    if (!library_may_run) return 0;
    // Runs with the lifecycle lock released, because OnScannerStop takes that lock on its way
    // through BeginRestart and would otherwise be held up by this stop.
    RunStopSequence();
    SetStarted(false);
    return 0;
}

// Lets one restart in at a time, and none after a stop has begun. A caller that gets true must
// call EndRestart, or Stop waits forever; m_restarted outlives EndRestart until Stop clears it.
bool MiniDriverInterface::BeginRestart() {
    ExclusiveSrwGuard guard(&m_lifecycle_lock);
    if (m_stopping || m_restarting) return false;
    m_restarting = true;
    m_restarted = true;
    return true;
}

void MiniDriverInterface::EndRestart() {
    ExclusiveSrwGuard guard(&m_lifecycle_lock);
    m_restarting = false;
    WakeAllConditionVariable(&m_lifecycle_changed);
}

bool MiniDriverInterface::WaitUnlessStopping(DWORD delay_ms) {
    ExclusiveSrwGuard guard(&m_lifecycle_lock);
    const DWORD begun = GetTickCount();
    // The mark is tested before the first wait, so a stop that came earlier is not missed.
    // EndRestart wakes the same condition variable, hence the loop; the delay is counted from
    // begun, so such a wake does not start it afresh.
    while (!m_stopping) {
        if (!m_lifecycle_lock.WaitWithin(&m_lifecycle_changed, begun, delay_ms)) return true;
    }
    return false;
}

void MiniDriverInterface::RestartUntilStarted() {
    // Without this StartConnection would answer -3 each time and the loop would go on until a
    // stop.
    SetStarted(false);
    RetryBackoff backoff(kFirstRetryDelayMs, kLongestRetryDelayMs);
    bool failed = false;
    for (;;) {
        int32_t result = StartConnection(true);
        if (result == 0) break;
        failed = true;
        // Whole seconds, rounded down: a delay of 1500 ms would read as 1 s. The delay is
        // lengthened only after the wait, so the text names the one about to be waited.
        std::wstring text = L"Could not restart antivirus engine " + std::to_wstring(result) +
                            L", retrying in " + std::to_wstring(backoff.DelayMs() / 1000) + L" s";
        ReportEngineEvent(text.c_str(), SVC_EVENT_ENGINES_DEGRADED);
        if (!WaitUnlessStopping(backoff.DelayMs())) return;
        backoff.Lengthen();
    }
    // A restart that works at the first try writes no restored event, as no failure was reported
    // before it.
    if (failed)
        ReportEngineEvent(L"Antivirus engine restarted, protection restored",
                          SVC_EVENT_ENGINES_RESTORED);
}

// Serves both Stop and a start that failed late. Results are ignored so that a refused step does
// not keep the later ones from running. The engines go last, because callbacks may use their slots
// until the scanner has stopped.
void MiniDriverInterface::RunStopSequence() {
    SetOption(QORFLT_OPT_DETACH_SCANNER, 1);
    SetOption(QORFLT_OPT_DRAIN_QUEUE, 1);
    QorFlt().FlStopScanner();
    QorFlt().FlStopDriver();
    m_engines.Release();
}

ScannerEngine* MiniDriverInterface::GetScanEngine(uint32_t thread_index) {
    // Compared unsigned, before the cast: 0xFFFFFFFF is refused here instead of becoming slot -1.
    if (thread_index >= static_cast<uint32_t>(kScanningSlots)) return nullptr;
    return m_engines.EngineIn(static_cast<int>(thread_index));
}

int32_t MiniDriverInterface::InvalidateCacheEntry(const char* path) {
    if (!path) return -1;
    uint8_t driver_loaded = 0;
    uint8_t cache_available = 0;
    if (QorFlt().FlQueryDriver(&driver_loaded, &cache_available) < 0) return -2;
    // One code for both cases: without a driver or a cache there is no entry to forget.
    if (!driver_loaded || !cache_available) return -3;
    std::unique_ptr<wchar_t[]> wide_path = AnsiToWide(path);
    if (!wide_path) return -4;
    return QorFlt().FlInvalidateCacheEntryOfFile(wide_path.get()) < 0 ? -5 : 0;
}

// Gives 0 only when the engine reports SCAN_STATUS_DONE. Otherwise -1 is a null path, -2 no engine
// in the slot, -3 a failed scan, -5 a scan that ended with another status and -6 a path that was
// inexact or refused.
int32_t MiniDriverInterface::ScanAndDeleteFile(const char* path) {
    if (!path) return -1;
    ExclusiveSrwGuard turn(&m_on_demand_lock);
    int32_t status = -1;
    int32_t scanned = -1;
    bool exact = true;
    const bool engine_found = m_engines.UseEngine(kOnDemandSlot, [&](ScannerEngine* engine) {
        // A listed path that stands for several files (best fit, default character, wildcard)
        // could make the engine delete another file than the one detected.
        exact = IsExactAnsiPath(path);
        if (!exact) return;
        if (engine->GetAction() != ScannerEngine::ACTION_DELETE)
            engine->SetAction(ScannerEngine::ACTION_DELETE);
        int32_t extra = -1;
        char threat_name[256] = {};
        // Offers 255 of the 256 characters, so the last one stays the zero it was set to.
        scanned = engine->ScanFile(path, &status, &extra, threat_name, 255);
    });
    if (!engine_found) return -2;
    // Must come before the next test: an inexact path leaves scanned at -1, which would otherwise
    // be reported as a failed scan, -3.
    if (!exact || scanned == ScannerEngine::SCAN_FILE_REFUSED) return -6;
    if (scanned != 0) return -3;
    if (status == SCAN_STATUS_DONE) return 0;
    // Left in place: whatever else the engine said, it did not find the file infected.
    return -5;
}

// Writes a sample into the folder and scans it through its open handle. The error is nonzero only
// with SELF_TEST_NO_SAMPLE, and the pointer must not be null.
MiniDriverInterface::SelfTestResult MiniDriverInterface::SelfTest(const std::wstring& folder,
                                                                  DWORD* error) {
    *error = 0;
    // Declared before the lock guard, so it outlives the scan and a sample that could not be made
    // never waits for the on-demand turn.
    const SelfTestSample sample(folder);
    if (sample.Error() != 0) {
        *error = sample.Error();
        return SELF_TEST_NO_SAMPLE;
    }
    ExclusiveSrwGuard turn(&m_on_demand_lock);
    ScanOutcome outcome;
    const bool engine_found = m_engines.UseEngine(kOnDemandSlot, [&](ScannerEngine* engine) {
        // A cell of its own: the scan clears the cell it is given, not the sample's handle.
        HANDLE cell = sample.Handle();
        outcome = engine->ScanHandle(&cell, sample.Path().c_str(), 0, false);
    });
    if (!engine_found) return SELF_TEST_NO_ENGINE;
    if (outcome.kind == ScanOutcome::INFECTED) return SELF_TEST_DETECTED;
    if (outcome.kind == ScanOutcome::NOT_COMPLETED) return SELF_TEST_SCAN_FAILED;
    // Covers the remaining outcomes, a skipped scan included.
    return SELF_TEST_NOT_DETECTED;
}
