#include "mini_driver_interface.h"

#include <algorithm>
#include <memory>
#include <string>

#include "driver_callbacks.h"
#include "engine_events.h"
#include "on_access_settings.h"
#include "svc_event_log.h"
#include "qorflt_loader.h"
#include "scan_engine_loader.h"
#include "scanner_engine.h"
#include "srw_lock_guard.h"
#include "text_conversion.h"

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

}  // namespace

MiniDriverInterface::MiniDriverInterface()
    : m_client_pipe(nullptr),
      m_engines(nullptr),
      m_black_list(nullptr),
      m_started(false),
      m_lifecycle_lock(SRWLOCK_INIT),
      m_lifecycle_changed(CONDITION_VARIABLE_INIT),
      m_stopping(false),
      m_restarting(false),
      m_restarted(false),
      m_table{},
      m_table_lock(SRWLOCK_INIT),
      m_slots_to_repair(0),
      m_repairing(false),
      m_on_demand_lock(SRWLOCK_INIT) {
    for (SRWLOCK& lock : m_slot_locks) InitializeSRWLock(&lock);
}

MiniDriverInterface::~MiniDriverInterface() {
    EndSlotRepairs();
    ReleaseEngines();
}

void MiniDriverInterface::SetBlackList(BlackListManager* black_list) { m_black_list = black_list; }

void MiniDriverInterface::SetClientPipe(OasvcClientPipe* client_pipe) {
    m_client_pipe = client_pipe;
}

bool MiniDriverInterface::IsStarted() const {
    SharedSrwGuard guard(&m_lifecycle_lock);
    return m_started;
}

void MiniDriverInterface::SetStarted(bool started) {
    ExclusiveSrwGuard guard(&m_lifecycle_lock);
    m_started = started;
}

ScannerEngine* const* MiniDriverInterface::GetEngineTable() const { return m_engines; }

int32_t MiniDriverInterface::Start() {
    {
        // A start after a stop makes restarts possible again.
        ExclusiveSrwGuard guard(&m_lifecycle_lock);
        if (!m_restarting) m_stopping = false;
    }
    return StartConnection();
}

int32_t MiniDriverInterface::StartConnection() {
    if (IsStarted()) return -3;
    uint8_t driver_loaded = 0;
    uint8_t cache_available = 0;
    if (QorFlt().FlQueryDriver(&driver_loaded, &cache_available) < 0) return -1;
    if (!driver_loaded) return -2;

    int32_t result = RegisterCallbacks();
    if (result != 0) return result;
    ReloadEngineLibraryIfDue();
    result = CreateEngines();
    if (result != 0) return result;
    if (QorFlt().FlStartScanner2(1, 5, 1, 0, 6, 0, this) < 0) return -17;

    result = ApplyStartSettings();
    if (result != 0) {
        RunStopSequence();
        return result;
    }
    SetStarted(true);
    return 0;
}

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
    if (RegisterTrustedProcesses() != 0) return -23;
    if (SetOption(QORFLT_OPT_MAX_SCAN_SIZE, OnAccessMaxFileBytes()) < 0) return -24;
    return 0;
}

int32_t MiniDriverInterface::Stop() {
    bool library_may_run;
    {
        ExclusiveSrwGuard guard(&m_lifecycle_lock);
        m_stopping = true;
        WakeAllConditionVariable(&m_lifecycle_changed);
        while (m_restarting)
            SleepConditionVariableSRW(&m_lifecycle_changed, &m_lifecycle_lock, INFINITE, 0);
        // A restart's scanner-stop thread may still be on its way out of the library.
        library_may_run = m_started || m_restarted;
        m_restarted = false;
    }
    EndSlotRepairs();
    if (!library_may_run) return 0;
    RunStopSequence();
    SetStarted(false);
    return 0;
}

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
    DWORD begun = GetTickCount();
    for (;;) {
        if (m_stopping) return false;
        DWORD waited = GetTickCount() - begun;
        if (waited >= delay_ms) return true;
        SleepConditionVariableSRW(&m_lifecycle_changed, &m_lifecycle_lock, delay_ms - waited, 0);
    }
}

void MiniDriverInterface::RestartUntilStarted() {
    SetStarted(false);
    DWORD delay_ms = kFirstRetryDelayMs;
    bool failed = false;
    for (;;) {
        int32_t result = StartConnection();
        if (result == 0) break;
        failed = true;
        std::wstring text = L"Could not restart antivirus engine " + std::to_wstring(result) +
                            L", retrying in " + std::to_wstring(delay_ms / 1000) + L" s";
        ReportEngineEvent(text.c_str(), SVC_EVENT_ERROR);
        if (!WaitUnlessStopping(delay_ms)) return;
        delay_ms = std::min(delay_ms * 2, kLongestRetryDelayMs);
    }
    if (failed)
        ReportEngineEvent(L"Antivirus engine restarted, protection restored", SVC_EVENT_SUCCESS);
}

void MiniDriverInterface::RunStopSequence() {
    SetOption(QORFLT_OPT_DETACH_SCANNER, 1);
    SetOption(QORFLT_OPT_DRAIN_QUEUE, 1);
    QorFlt().FlStopScanner();
    QorFlt().FlStopDriver();
    ReleaseEngines();
}

ScannerEngine* MiniDriverInterface::GetScanEngine(uint32_t thread_index) {
    if (!m_engines || thread_index >= static_cast<uint32_t>(kScanningSlots)) return nullptr;
    return m_table[thread_index];
}

// Engines are made and released outside every lock, so accesses never wait for an engine's
// initialisation or stop wait: they find the slot empty and are answered at once.
int32_t MiniDriverInterface::CreateEngines() {
    bool filled[kEngineSlots] = {};
    {
        ExclusiveSrwGuard table(&m_table_lock);
        m_engines = m_table;
        for (int slot = 0; slot < kEngineSlots; ++slot) filled[slot] = m_table[slot] != nullptr;
    }
    // An engine already in the table is kept: it was initialised when it was made.
    ScannerEngine* made[kEngineSlots] = {};
    int32_t result = 0;
    for (int slot = 0; slot < kScanningSlots && result == 0; ++slot) {
        if (!filled[slot]) result = PrepareEngine(&made[slot], slot);
    }
    if (result == 0 && !filled[kOnDemandSlot] &&
        PrepareEngine(&made[kOnDemandSlot], kOnDemandSlot) != 0)
        result = -5;

    // One step under the table lock, so that nothing put in meanwhile is overwritten or lost.
    ScannerEngine* leftover[kEngineSlots] = {};
    {
        ExclusiveSrwGuard table(&m_table_lock);
        for (int slot = 0; slot < kEngineSlots; ++slot) {
            ExclusiveSrwGuard in_slot(&m_slot_locks[slot]);
            if (result != 0) {
                leftover[slot] = m_table[slot];
                m_table[slot] = nullptr;
            } else if (!m_table[slot]) {
                m_table[slot] = made[slot];
                made[slot] = nullptr;
            }
        }
        if (result != 0) m_engines = nullptr;
    }
    BOOLEAN shutdown = FALSE;
    DestroyEngines(made, &shutdown);
    DestroyEngines(leftover, &shutdown);
    return result;
}

int32_t MiniDriverInterface::PrepareEngine(ScannerEngine** engine, int slot) {
    *engine = new ScannerEngine();
    (*engine)->SetClientPipe(m_client_pipe);
    (*engine)->SetBlackList(m_black_list);
    int32_t result = (*engine)->Initialize(slot == kOnDemandSlot);
    if (result != 0) {
        if ((*engine)->FaultCode() != 0) CountAbandonedScanEngineInstance();
        delete *engine;
        *engine = nullptr;
    }
    return result;
}

bool MiniDriverInterface::PlaceEngine(int slot, ScannerEngine* engine) {
    SharedSrwGuard table(&m_table_lock);
    ExclusiveSrwGuard in_slot(&m_slot_locks[slot]);
    if (!m_engines || m_table[slot]) return false;
    m_table[slot] = engine;
    return true;
}

ScannerEngine* MiniDriverInterface::TakeEngine(int slot) {
    SharedSrwGuard table(&m_table_lock);
    ExclusiveSrwGuard in_slot(&m_slot_locks[slot]);
    ScannerEngine* engine = m_table[slot];
    m_table[slot] = nullptr;
    return engine;
}

void MiniDriverInterface::DestroyEngines(ScannerEngine** engines, BOOLEAN* shutdown) {
    for (int slot = 0; slot < kEngineSlots; ++slot) {
        ScannerEngine* engine = engines[slot];
        if (!engine) continue;
        // No scan can reach it any more, so the grace wait of Release would only keep the slots
        // empty longer. A faulted instance is left as it stands: its library state may be
        // broken, and it is freed with the library's next reload.
        if (engine->FaultCode() == 0) engine->ReleaseIdle(shutdown);
        if (engine->FaultCode() != 0) CountAbandonedScanEngineInstance();
        delete engine;
        engines[slot] = nullptr;
    }
}

void MiniDriverInterface::ReleaseEngines() {
    // Scans still running end early, so taking the engines from them below is quick.
    RequestStopAll();
    ScannerEngine* engines[kEngineSlots] = {};
    for (int slot = 0; slot < kEngineSlots; ++slot) engines[slot] = TakeEngine(slot);
    BOOLEAN shutdown = FALSE;
    DestroyEngines(engines, &shutdown);
    if (!shutdown) return;
    ExclusiveSrwGuard table(&m_table_lock);
    if (std::all_of(m_table, m_table + kEngineSlots,
                    [](ScannerEngine* engine) { return engine == nullptr; }))
        m_engines = nullptr;
}

void MiniDriverInterface::ReloadEngineLibraryIfDue() {
    {
        SharedSrwGuard table(&m_table_lock);
        if (std::any_of(m_table, m_table + kEngineSlots,
                        [](ScannerEngine* engine) { return engine != nullptr; }))
            return;
    }
    if (ReloadScanEngineIfDue())
        ReportEngineEvent(L"Antivirus engine library reloaded after engine faults",
                          SVC_EVENT_WARNING);
}

void MiniDriverInterface::ReplaceFaultedEngine(int slot, ScannerEngine* faulted) {
    {
        SharedSrwGuard table(&m_table_lock);
        ExclusiveSrwGuard in_slot(&m_slot_locks[slot]);
        if (m_table[slot] != faulted) return;
        m_table[slot] = nullptr;
    }
    std::wstring text = L"Antivirus engine fault " + std::to_wstring(faulted->FaultCode()) +
                        L" in slot " + std::to_wstring(slot);
    ScannerEngine* engines[kEngineSlots] = {};
    engines[slot] = faulted;
    BOOLEAN shutdown = FALSE;
    DestroyEngines(engines, &shutdown);
    if (PrepareEngine(&engines[slot], slot) == 0 && PlaceEngine(slot, engines[slot]))
        engines[slot] = nullptr;
    DestroyEngines(engines, &shutdown);
    bool scans = false;
    {
        SharedSrwGuard in_slot(&m_slot_locks[slot]);
        scans = m_table[slot] != nullptr;
    }
    if (!scans) ScheduleSlotRepair(slot);
    text += scans ? L", engine made anew" : L", engine could not be made anew, retrying";
    ReportEngineEvent(text.c_str(), SVC_EVENT_ERROR);
}

void MiniDriverInterface::ScheduleSlotRepair(int slot) {
    ExclusiveSrwGuard guard(&m_lifecycle_lock);
    m_slots_to_repair |= 1u << slot;
    if (m_stopping || m_repairing) return;
    // A thread that ended cleared m_repairing as its last step; it only has to return.
    if (m_repairer.joinable()) m_repairer.join();
    try {
        m_repairer = std::thread(&MiniDriverInterface::RepairSlots, this);
        m_repairing = true;
    } catch (...) {
        // No thread: the slot stays empty until the next restart.
    }
}

void MiniDriverInterface::RepairSlots() {
    DWORD delay_ms = kFirstRetryDelayMs;
    while (WaitUnlessStopping(delay_ms)) {
        // Taken off the list first, so a slot that faults again meanwhile is marked anew.
        uint32_t slots;
        {
            ExclusiveSrwGuard guard(&m_lifecycle_lock);
            slots = m_slots_to_repair;
            m_slots_to_repair = 0;
        }
        uint32_t failed = 0;
        for (int slot = 0; slot < kEngineSlots; ++slot) {
            if (!(slots & (1u << slot))) continue;
            bool repaired = false;
            try {
                repaired = RepairSlot(slot);
            } catch (...) {
                // Out of memory: the next round tries again; nothing may end this thread.
            }
            if (!repaired) failed |= 1u << slot;
        }
        ExclusiveSrwGuard guard(&m_lifecycle_lock);
        m_slots_to_repair |= failed;
        if (m_slots_to_repair == 0 || m_stopping) {
            m_repairing = false;
            WakeAllConditionVariable(&m_lifecycle_changed);
            return;
        }
        delay_ms = std::min(delay_ms * 2, kLongestRetryDelayMs);
    }
    ExclusiveSrwGuard guard(&m_lifecycle_lock);
    m_repairing = false;
    WakeAllConditionVariable(&m_lifecycle_changed);
}

bool MiniDriverInterface::RepairSlot(int slot) {
    ScannerEngine* engine = nullptr;
    {
        SharedSrwGuard table(&m_table_lock);
        if (!m_engines) return true;
        SharedSrwGuard in_slot(&m_slot_locks[slot]);
        engine = m_table[slot];
    }
    if (!engine) {
        if (PrepareEngine(&engine, slot) != 0) return false;
        if (!PlaceEngine(slot, engine)) {
            // Taken meanwhile, or the table is gone: the next round sees which.
            ScannerEngine* engines[kEngineSlots] = {};
            engines[slot] = engine;
            BOOLEAN shutdown = FALSE;
            DestroyEngines(engines, &shutdown);
            return false;
        }
    }
    std::wstring text =
        L"Antivirus engine of slot " + std::to_wstring(slot) + L" made anew, scanning again";
    ReportEngineEvent(text.c_str(), SVC_EVENT_SUCCESS);
    return true;
}

void MiniDriverInterface::EndSlotRepairs() {
    std::thread repairer;
    {
        ExclusiveSrwGuard guard(&m_lifecycle_lock);
        bool was_stopping = m_stopping;
        m_stopping = true;
        WakeAllConditionVariable(&m_lifecycle_changed);
        while (m_repairing)
            SleepConditionVariableSRW(&m_lifecycle_changed, &m_lifecycle_lock, INFINITE, 0);
        m_stopping = was_stopping;
        m_slots_to_repair = 0;
        repairer.swap(m_repairer);
    }
    if (repairer.joinable()) repairer.join();
}

bool MiniDriverInterface::UseEngineWith(int slot, void (*use)(ScannerEngine*, void*),
                                        void* context) {
    if (slot < 0 || slot >= kEngineSlots) return false;
    ScannerEngine* faulted = nullptr;
    {
        SharedSrwGuard in_use(&m_slot_locks[slot]);
        ScannerEngine* engine = m_table[slot];
        if (!engine) return false;
        use(engine, context);
        if (engine->FaultCode() != 0) faulted = engine;
    }
    if (faulted) ReplaceFaultedEngine(slot, faulted);
    return true;
}

void MiniDriverInterface::RequestStopAll() {
    for (int slot = 0; slot < kEngineSlots; ++slot) {
        SharedSrwGuard in_slot(&m_slot_locks[slot]);
        if (m_table[slot]) m_table[slot]->RequestStop();
    }
}

int32_t MiniDriverInterface::InvalidateCacheEntry(const char* path) {
    if (!path) return -1;
    uint8_t driver_loaded = 0;
    uint8_t cache_available = 0;
    if (QorFlt().FlQueryDriver(&driver_loaded, &cache_available) < 0) return -2;
    if (!driver_loaded || !cache_available) return -3;
    std::unique_ptr<wchar_t[]> wide_path = AnsiToWide(path);
    if (!wide_path) return -4;
    return QorFlt().FlInvalidateCacheEntryOfFile(wide_path.get()) < 0 ? -5 : 0;
}

int32_t MiniDriverInterface::ScanAndDeleteFile(const char* path) {
    if (!path) return -1;
    ExclusiveSrwGuard turn(&m_on_demand_lock);
    int32_t status = -1;
    int32_t scanned = -1;
    bool exact = true;
    const bool engine_found = UseEngine(kOnDemandSlot, [&](ScannerEngine* engine) {
        // A listed path that stands for several files (best fit, default character, wildcard)
        // could make the engine delete another file than the one detected.
        exact = IsExactAnsiPath(path);
        if (!exact) return;
        if (engine->GetAction() != ScannerEngine::ACTION_DELETE)
            engine->SetAction(ScannerEngine::ACTION_DELETE);
        int32_t extra = -1;
        char threat_name[256] = {};
        scanned = engine->ScanFile(path, &status, &extra, threat_name, 255);
    });
    if (!engine_found) return -2;
    if (!exact || scanned == ScannerEngine::SCAN_FILE_REFUSED) return -6;
    if (scanned != 0) return -3;
    if (status == SCAN_STATUS_DONE) return 0;
    if (status == SCAN_STATUS_FAILED) return -5;
    return -4;
}
