#include "mini_driver_interface.h"

#include <memory>

#include "driver_callbacks.h"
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
      m_table_lock(SRWLOCK_INIT),
      m_on_demand_lock(SRWLOCK_INIT) {}

MiniDriverInterface::~MiniDriverInterface() { ReleaseEngines(); }

void MiniDriverInterface::SetBlackList(BlackListManager* black_list) { m_black_list = black_list; }

void MiniDriverInterface::SetClientPipe(OasvcClientPipe* client_pipe) {
    m_client_pipe = client_pipe;
}

bool MiniDriverInterface::IsStarted() const { return m_started; }

ScannerEngine* const* MiniDriverInterface::GetEngineTable() const { return m_engines; }

int32_t MiniDriverInterface::Start() {
    if (m_started) return -3;
    uint8_t driver_loaded = 0;
    uint8_t cache_available = 0;
    if (QorFlt().FlQueryDriver(&driver_loaded, &cache_available) < 0) return -1;
    if (!driver_loaded) return -2;

    int32_t result = RegisterCallbacks();
    if (result != 0) return result;
    result = CreateEngines();
    if (result != 0) return result;
    if (QorFlt().FlStartScanner2(1, 5, 1, 0, 6, 0, this) < 0) return -17;

    result = ApplyStartSettings();
    if (result != 0) {
        RunStopSequence();
        return result;
    }
    m_started = true;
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
    if (SetOption(QORFLT_OPT_MAX_SCAN_SIZE, 0xA00000) < 0) return -24;
    return 0;
}

int32_t MiniDriverInterface::Stop() {
    if (!m_started) return 0;
    RunStopSequence();
    m_started = false;
    return 0;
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
    return m_engines[thread_index];
}

int32_t MiniDriverInterface::CreateEngines() {
    ExclusiveSrwGuard table(&m_table_lock);
    if (!m_engines) m_engines = new ScannerEngine* [kEngineSlots] {};
    int32_t result = 0;
    for (int slot = 0; slot < kScanningSlots && result == 0; ++slot)
        result = CreateEngine(slot, false);
    if (result == 0 && CreateEngine(kOnDemandSlot, true) != 0) result = -5;
    if (result != 0) {
        DestroyAllEngines();
        delete[] m_engines;
        m_engines = nullptr;
    }
    return result;
}

int32_t MiniDriverInterface::CreateEngine(int slot, bool on_demand) {
    if (!m_engines[slot]) m_engines[slot] = new ScannerEngine();
    ScannerEngine* engine = m_engines[slot];
    engine->SetClientPipe(m_client_pipe);
    engine->SetBlackList(m_black_list);
    int32_t result = engine->Initialize(on_demand);
    if (result != 0) {
        delete engine;
        m_engines[slot] = nullptr;
    }
    return result;
}

void MiniDriverInterface::DestroyAllEngines() {
    for (int slot = 0; slot < kEngineSlots; ++slot) {
        if (!m_engines[slot]) continue;
        // Balances the engine library's initialisation even though the table goes anyway.
        BOOLEAN shutdown = FALSE;
        m_engines[slot]->Release(&shutdown);
        delete m_engines[slot];
        m_engines[slot] = nullptr;
    }
}

void MiniDriverInterface::ReleaseEngines() {
    // Scans still running end early, so waiting for their engines below stays short.
    RequestStopAll();
    ExclusiveSrwGuard table(&m_table_lock);
    if (!m_engines) return;
    BOOLEAN shutdown = FALSE;
    for (int slot = 0; slot < kEngineSlots; ++slot) {
        if (!m_engines[slot]) continue;
        m_engines[slot]->Release(&shutdown);
        delete m_engines[slot];
        m_engines[slot] = nullptr;
    }
    if (shutdown) {
        delete[] m_engines;
        m_engines = nullptr;
    }
}

void MiniDriverInterface::RequestStopAll() {
    SharedSrwGuard table(&m_table_lock);
    if (!m_engines) return;
    for (int slot = 0; slot < kEngineSlots; ++slot) {
        if (m_engines[slot]) m_engines[slot]->RequestStop();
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
    EngineUse use(this);
    ScannerEngine* engine = m_engines ? m_engines[kOnDemandSlot] : nullptr;
    if (!engine) return -2;
    if (engine->GetAction() != ScannerEngine::ACTION_DELETE)
        engine->SetAction(ScannerEngine::ACTION_DELETE);

    int32_t status = -1;
    int32_t extra = -1;
    char threat_name[256] = {};
    if (engine->ScanFile(path, &status, &extra, threat_name, 255) != 0) return -3;
    if (status == SCAN_STATUS_DONE) return 0;
    if (status == SCAN_STATUS_FAILED) return -5;
    return -4;
}

MiniDriverInterface::EngineUse::EngineUse(MiniDriverInterface* owner) : m_owner(owner) {
    AcquireSRWLockShared(&m_owner->m_table_lock);
}

MiniDriverInterface::EngineUse::~EngineUse() { ReleaseSRWLockShared(&m_owner->m_table_lock); }
