#include "scanner_engine.h"

#include <cstring>
#include <string_view>

#include "common/annotated_locks.h"
#include "checked_file.h"
#include "engine_fault_guard.h"
#include "scan_engine_loader.h"
#include "common/text_conversion.h"

namespace {

// Any value will do; the engine does not read it.
const wchar_t kDeployment[] = L"QorOAScanner";
const DWORD kReleaseGraceMs = 300;

int32_t MapInitializeFailure(SCAN_RESULT status) {
    switch (status) {
        case SCAN_E_BAD_FOLDER:
            return -104;
        case SCAN_E_NO_DATABASE:
            return -105;
        case SCAN_E_BAD_DATABASE:
            return -106;
        case SCAN_E_FAILURE:
            return -107;
        default:
            return static_cast<int32_t>(0u - status);
    }
}

bool FoundInfection(uint32_t status) {
    return status == SCAN_STATUS_PATTERN_MATCH || status == SCAN_STATUS_HASH_MATCH;
}

// Without memory the file is decided as infected without a name.
void CopyThreatName(const wchar_t* name, ScanOutcome* outcome) noexcept {
    if (!name) return;
    try {
        outcome->threat = name;
        outcome->named = true;
    } catch (...) {
        outcome->threat.clear();
    }
}

}  // namespace

ScannerEngine::ScannerEngine()
    : m_instance(0),
      m_client_pipe(nullptr),
      m_action(-1),
      m_fault(0),
      m_generation(0),
      m_scan_state(0) {}

ScannerEngine::~ScannerEngine() = default;

void ScannerEngine::SetClientPipe(OasvcClientPipe* client_pipe) { m_client_pipe = client_pipe; }

int32_t ScannerEngine::GetAction() const { return m_action; }

void ScannerEngine::SetAction(int32_t action) { m_action = action; }

template <typename Call>
uint32_t ScannerEngine::CallEngine(Call call) {
    if (m_fault.load() != 0) return SCAN_E_FAILURE;
    // Taken before the guard: loading the library runs its initialiser under the loader lock.
    ScanEngineLibraryUse library;
    if (library.Generation() != m_generation) {
        m_fault = FAULT_STALE_GENERATION;
        return SCAN_E_FAILURE;
    }
    SCAN_RESULT result = SCAN_E_FAILURE;
    bool threw = false;
    DWORD fault = CallContained(library.Image(), [&] {
        try {
            result = call(library.Functions());
        } catch (...) {
            threw = true;
        }
    });
    if (fault != 0) {
        m_fault = fault;
        return SCAN_E_FAILURE;
    }
    return threw ? SCAN_E_FAILURE : result;
}

DWORD ScannerEngine::FaultCode() const { return m_fault.load(); }

uint32_t ScannerEngine::Generation() const { return m_generation; }

void ScannerEngine::Abandon() {
    DWORD none = 0;
    m_fault.compare_exchange_strong(none, FAULT_ABANDONED);
}

int32_t ScannerEngine::Initialize(bool on_demand) {
    if (m_instance) return 0;
    m_generation = ScanEngineLibraryUse().Generation();
    SCAN_RESULT status = CallEngine(
        [](const ScanEngineFunctions& engine) { return engine.Initialize(L"./", kDeployment); });
    if (status != SCAN_OK) return MapInitializeFailure(status);
    SCAN_INSTANCE instance = 0;
    if (CallEngine([&](const ScanEngineFunctions& engine) {
            return engine.CreateInstance(&instance);
        }) != SCAN_OK)
        return -2;
    m_instance = instance;

    auto set_option = [this](int32_t option) {
        return CallEngine([&](const ScanEngineFunctions& engine) {
            return engine.SetIntOption(m_instance, option, 1);
        });
    };
    int32_t result = 0;
    if (set_option(SCAN_OPT_HASH_SIGNATURES) != SCAN_OK) {
        result = -5;
    } else if (on_demand && set_option(SCAN_OPT_ON_DEMAND) != SCAN_OK) {
        result = -6;
    }
    if (result != 0) {
        CallEngine([this](const ScanEngineFunctions& engine) {
            return engine.DestroyInstance(m_instance);
        });
        m_instance = 0;
    }
    return result;
}

int32_t ScannerEngine::Release(BOOLEAN* shutdown) {
    RequestStop();
    Sleep(kReleaseGraceMs);
    return ReleaseIdle(shutdown);
}

int32_t ScannerEngine::ReleaseIdle(BOOLEAN* shutdown) {
    if (CallEngine([this](const ScanEngineFunctions& engine) {
            return engine.DestroyInstance(m_instance);
        }) != SCAN_OK)
        return -1;
    if (shutdown) {
        SCAN_RESULT status =
            CallEngine([](const ScanEngineFunctions& engine) { return engine.Uninitialize(); });
        *shutdown = status == SCAN_OK ? TRUE : FALSE;
    }
    m_instance = 0;
    return 0;
}

int32_t ScannerEngine::RequestStop() {
    ExclusiveSrwGuard guard(&m_scan_lock);
    // Marked before the engine call: a scan that ends meanwhile sees the mark and waits for the
    // lock, so it takes the stop back only after it was set.
    m_scan_state.fetch_or(STOP_SET);
    SetEngineStop(1);
    return 0;
}

void ScannerEngine::SetEngineStop(int32_t value) {
    CallEngine([this, value](const ScanEngineFunctions& engine) {
        return engine.SetIntOption(m_instance, SCAN_OPT_STOP, value);
    });
}

void ScannerEngine::CancelScan() {
    ExclusiveSrwGuard guard(&m_scan_lock);
    // Marked only while the scan is under way: a scan whose end has already cleared
    // SCAN_RUNNING would never take the stop back.
    uint32_t state = m_scan_state.load();
    while (state & SCAN_RUNNING) {
        if (m_scan_state.compare_exchange_weak(state, state | STOP_SET)) {
            SetEngineStop(1);
            return;
        }
    }
}

ScanOutcome ScannerEngine::ScanHandle(HANDLE* handle_cell, const wchar_t* path, uint32_t pass_on,
                                      bool quick) {
    if (!handle_cell) return ScanOutcome::Failed(ScanFailure::NO_HANDLE);
    if (!m_instance) return ScanOutcome::Failed(ScanFailure::NO_ENGINE);
    uint32_t status = 0;
    uint32_t extra = 0;
    const wchar_t* threat_name = nullptr;
    ScanOutcome named;
    const uint32_t mode = quick ? SCAN_MODE_QUICK : SCAN_MODE_NORMAL;
    m_scan_state.fetch_or(SCAN_RUNNING);
    SCAN_RESULT result = CallEngine([&](const ScanEngineFunctions& engine) {
        const SCAN_RESULT scanned = engine.ScanObjectByHandle(
            m_instance, *handle_cell, path, mode, &status, &extra, &threat_name, pass_on);
        // The name lives in the engine: copied while its library is held, before a reload can
        // unload it. Only a completed scan gives a name worth reading.
        if (scanned == SCAN_OK && FoundInfection(status)) CopyThreatName(threat_name, &named);
        return scanned;
    });
    // The engine keeps a stop request that came too late for this scan; the next scan must not
    // inherit it. Only a scan that finds one marked takes the lock, behind the stop's own call.
    if (m_scan_state.fetch_and(~SCAN_RUNNING) & STOP_SET) {
        ExclusiveSrwGuard guard(&m_scan_lock);
        if (m_scan_state.load() & STOP_SET) {
            SetEngineStop(0);
            m_scan_state.fetch_and(~STOP_SET);
        }
    }
    *handle_cell = nullptr;
    return Outcome(result, status, std::move(named));
}

ScanOutcome ScannerEngine::Outcome(uint32_t result, uint32_t status, ScanOutcome named) const {
    if (result != SCAN_OK) {
        if (m_fault.load() != 0) return ScanOutcome::Failed(ScanFailure::ENGINE_FAULT);
        return ScanOutcome::Failed(result == SCAN_E_READ_FAILED ? ScanFailure::READ_FAILED
                                                                : ScanFailure::ENGINE_ERROR);
    }
    if (status == SCAN_STATUS_STOPPED) return ScanOutcome::Failed(ScanFailure::STOPPED);
    if (status == SCAN_STATUS_CLEAN) return ScanOutcome::Of(ScanOutcome::CLEAN);
    if (!FoundInfection(status)) return ScanOutcome::Of(ScanOutcome::UNKNOWN_STATUS);
    named.kind = ScanOutcome::INFECTED;
    named.failure = ScanFailure::NONE;
    return named;
}

int32_t ScannerEngine::ScanFile(const char* path, int32_t* status, int32_t* extra, char* name,
                                int32_t length) {
    if (!m_instance) return -1;
    if (!path) return -2;
    if (!status) return -3;
    if (!extra) return -4;
    if (!name) return -5;
    if (length < 1) return -6;
    std::unique_ptr<wchar_t[]> wide_path = AnsiToWide(path);
    if (!wide_path) return -7;

    CheckedFile file;
    int32_t opened = file.Open(wide_path.get());
    if (opened == CheckedFile::REFUSED) return SCAN_FILE_REFUSED;
    if (opened != CheckedFile::OPENED) return -8;
    const wchar_t* threat_name = nullptr;
    if (ScanOpenFile(file.Handle(), file.FullPath(), status, extra, &threat_name) != 0) return -8;
    AnsiText ansi_threat;
    if (!WideToAnsi(threat_name, &ansi_threat)) return -8;

    size_t copied = std::strlen(ansi_threat.get());
    if (copied > static_cast<size_t>(length - 1)) copied = static_cast<size_t>(length - 1);
    std::memcpy(name, ansi_threat.get(), copied);
    name[copied] = '\0';

    // A threat name alone is no infection: a stopped or failed scan may still name one.
    if (m_action != ACTION_DELETE || *status != static_cast<int32_t>(SCAN_STATUS_DONE)) return 0;
    // A folder on the way may have been swapped while the engine read: the handle then still
    // holds the scanned file, but the path no longer names it.
    if (!file.StillNamedByPath()) return SCAN_FILE_REFUSED;
    return file.MarkForDeletion() ? 0 : -9;
}

int32_t ScannerEngine::ScanOpenFile(HANDLE file, const wchar_t* path, int32_t* status,
                                    int32_t* extra, const wchar_t** threat_name) {
    uint32_t scan_status = 0;
    SCAN_RESULT result = CallEngine([&](const ScanEngineFunctions& engine) {
        return engine.ScanObjectByHandle(m_instance, file, path, SCAN_MODE_NORMAL, &scan_status,
                                         reinterpret_cast<uint32_t*>(extra), threat_name, 0);
    });
    if (result != SCAN_OK) return -8;
    // A scan by handle names an infection as on access does; callers of the on-demand scan
    // know it as done, as the scan by name on this instance reported it.
    if (FoundInfection(scan_status)) scan_status = SCAN_STATUS_DONE;
    *status = static_cast<int32_t>(scan_status);
    return 0;
}

int32_t ScannerEngine::ScanVolume(const wchar_t* root, int32_t* status) {
    if (!m_instance) return -1;
    if (!status) return -2;
    uint32_t volume_status = 0;
    uint32_t extra = 0;
    const wchar_t* threat_name = nullptr;
    if (CallEngine([&](const ScanEngineFunctions& engine) {
            return engine.ScanObject(m_instance, SCAN_KIND_DRIVE_ROOT, root, 1, &volume_status,
                                     &extra, &threat_name, 0, root);
        }) != SCAN_OK) {
        return -4;
    }
    *status = static_cast<int32_t>(volume_status);
    return 0;
}
