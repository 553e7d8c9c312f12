#include "scanner_engine.h"

#include <cstring>

#include "black_list_manager.h"
#include "checked_file.h"
#include "engine_fault_guard.h"
#include "scan_engine_loader.h"
#include "srw_lock_guard.h"
#include "text_conversion.h"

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

bool FoundNothing(uint32_t status) {
    return status == SCAN_STATUS_CLEAN || status == SCAN_STATUS_STOPPED;
}

bool FoundInfection(uint32_t status) {
    return status == SCAN_STATUS_PATTERN_MATCH || status == SCAN_STATUS_HASH_MATCH;
}

}  // namespace

ScannerEngine::ScannerEngine()
    : m_instance(0),
      m_client_pipe(nullptr),
      m_black_list(nullptr),
      m_action(-1),
      m_fault(0),
      m_scan_lock(SRWLOCK_INIT),
      m_scanning(false),
      m_stop_requested(false) {}

ScannerEngine::~ScannerEngine() = default;

void ScannerEngine::SetClientPipe(OasvcClientPipe* client_pipe) { m_client_pipe = client_pipe; }

void ScannerEngine::SetBlackList(BlackListManager* black_list) { m_black_list = black_list; }

int32_t ScannerEngine::GetAction() const { return m_action; }

void ScannerEngine::SetAction(int32_t action) { m_action = action; }

template <typename Call>
uint32_t ScannerEngine::CallEngine(Call call) {
    SCAN_RESULT result = SCAN_E_FAILURE;
    bool threw = false;
    DWORD fault = CallContained([&] {
        try {
            result = call(ScanEngine());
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

DWORD ScannerEngine::FaultCode() const { return m_fault; }

int32_t ScannerEngine::Initialize(bool on_demand) {
    if (m_instance) return 0;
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
    RequestStopLocked();
    return 0;
}

void ScannerEngine::RequestStopLocked() {
    m_stop_requested = true;
    CallEngine([this](const ScanEngineFunctions& engine) {
        return engine.SetIntOption(m_instance, SCAN_OPT_STOP, 1);
    });
}

void ScannerEngine::CancelScan() {
    ExclusiveSrwGuard guard(&m_scan_lock);
    if (m_scanning) RequestStopLocked();
}

int32_t ScannerEngine::ScanHandle(HANDLE* handle_cell, const wchar_t* path, uint32_t pass_on,
                                  uint32_t request_flags) {
    if (!m_instance || !handle_cell) return VERDICT_CLEAN;
    uint32_t status = 0;
    uint32_t extra = 0;
    const wchar_t* threat_name = nullptr;
    uint32_t mode = (request_flags & 0x40) ? SCAN_MODE_QUICK : SCAN_MODE_NORMAL;
    {
        ExclusiveSrwGuard guard(&m_scan_lock);
        m_scanning = true;
    }
    SCAN_RESULT result = CallEngine([&](const ScanEngineFunctions& engine) {
        return engine.ScanObjectByHandle(m_instance, *handle_cell, path, mode, &status, &extra,
                                         &threat_name, pass_on);
    });
    {
        // The engine keeps a stop request that came too late for this scan; the next scan
        // must not inherit it.
        ExclusiveSrwGuard guard(&m_scan_lock);
        m_scanning = false;
        if (m_stop_requested) {
            CallEngine([this](const ScanEngineFunctions& engine) {
                return engine.SetIntOption(m_instance, SCAN_OPT_STOP, 0);
            });
            m_stop_requested = false;
        }
    }
    *handle_cell = nullptr;
    if (result != SCAN_OK) return VERDICT_CLEAN;
    return Decide(status, threat_name, path);
}

int32_t ScannerEngine::Decide(uint32_t status, const wchar_t* threat_name, const wchar_t* path) {
    if (FoundNothing(status)) return DecideClean(path);
    if (FoundInfection(status)) return DecideInfected(threat_name, path);
    return VERDICT_ALLOW;
}

int32_t ScannerEngine::DecideClean(const wchar_t* path) {
    AnsiText ansi_path;
    if (!WideToAnsiExact(path, &ansi_path) || !m_black_list) return VERDICT_CLEAN;
    int32_t blocked;
    {
        BlackListLock lock(m_black_list);
        blocked = m_black_list->LookupBlocked(ansi_path.get());
    }
    return blocked == 0 ? VERDICT_BLOCKED : VERDICT_CLEAN;
}

int32_t ScannerEngine::DecideInfected(const wchar_t* threat_name, const wchar_t* path) {
    AnsiText ansi_path;
    if (!WideToAnsiExact(path, &ansi_path) || !m_black_list) return VERDICT_INFECTED;
    int32_t released;
    int32_t blocked;
    {
        BlackListLock lock(m_black_list);
        released = m_black_list->LookupReleased(ansi_path.get());
        blocked = m_black_list->LookupBlocked(ansi_path.get());
    }
    if (blocked == 0) return VERDICT_BLOCKED;
    if (blocked != 1) return VERDICT_INFECTED;
    if (released == 0) return VERDICT_ALLOW;
    if (released != 1) return VERDICT_INFECTED;

    AnsiText ansi_threat;
    if (!WideToAnsi(threat_name, &ansi_threat)) return VERDICT_INFECTED;
    int32_t added;
    {
        BlackListLock lock(m_black_list);
        added = m_black_list->AddEntry(ansi_path.get(), ansi_threat.get());
    }
    return added == 0 ? VERDICT_BLOCKED : VERDICT_INFECTED;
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

    if (m_action != ACTION_DELETE) return 0;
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
