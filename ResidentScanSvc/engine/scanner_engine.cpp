#include "scanner_engine.h"

#include <cstring>
#include <string_view>

#include "annotated_locks.h"
#include "black_list_manager.h"
#include "checked_file.h"
#include "engine_events.h"
#include "engine_fault_guard.h"
#define QORFLT_NO_FUNCTION_DECLARATIONS
#include "qorflt_api.h"
#include "scan_engine_loader.h"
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

static_assert(ScannerEngine::VERDICT_ALLOW == QORFLT_VERDICT_ALLOW &&
                  ScannerEngine::VERDICT_BLOCKED == QORFLT_VERDICT_BLOCKED &&
                  ScannerEngine::VERDICT_CLEAN == QORFLT_VERDICT_CLEAN &&
                  ScannerEngine::VERDICT_INFECTED == QORFLT_VERDICT_INFECTED,
              "the verdicts are the filter library's");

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
      m_generation(0),
      m_scan_state(0) {}

ScannerEngine::~ScannerEngine() = default;

void ScannerEngine::SetClientPipe(OasvcClientPipe* client_pipe) { m_client_pipe = client_pipe; }

void ScannerEngine::SetBlackList(BlackListManager* black_list) { m_black_list = black_list; }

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

int32_t ScannerEngine::ScanHandle(HANDLE* handle_cell, const wchar_t* path, uint32_t pass_on,
                                  uint32_t request_flags, bool* judged) {
    bool decided = false;
    if (!judged) judged = &decided;
    *judged = false;
    const wchar_t* threat_name = nullptr;
    bool added = false;
    const int32_t verdict =
        ScanAndDecide(handle_cell, path, pass_on, request_flags, judged, &threat_name, &added);
    // The engine keeps the threat name until its next scan on this instance: copied now.
    ReportDetection(verdict, added, path, threat_name);
    return verdict;
}

int32_t ScannerEngine::ScanAndDecide(HANDLE* handle_cell, const wchar_t* path, uint32_t pass_on,
                                     uint32_t request_flags, bool* judged,
                                     const wchar_t** found_threat, bool* added) {
    if (!m_instance || !handle_cell) return DecideWithoutScan(m_black_list, path);
    uint32_t status = 0;
    uint32_t extra = 0;
    const wchar_t* threat_name = nullptr;
    uint32_t mode = (request_flags & QORFLT_REQUEST_QUICK) ? SCAN_MODE_QUICK : SCAN_MODE_NORMAL;
    m_scan_state.fetch_or(SCAN_RUNNING);
    SCAN_RESULT result = CallEngine([&](const ScanEngineFunctions& engine) {
        return engine.ScanObjectByHandle(m_instance, *handle_cell, path, mode, &status, &extra,
                                         &threat_name, pass_on);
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
    if (result != SCAN_OK) return DecideWithoutScan(m_black_list, path);
    // Only a scan that completed gives a name worth reading.
    *found_threat = threat_name;
    return Decide(status, threat_name, path, judged, added);
}

int32_t ScannerEngine::Decide(uint32_t status, const wchar_t* threat_name, const wchar_t* path,
                              bool* judged, bool* added) {
    if (FoundInfection(status)) return DecideInfected(threat_name, path, judged, added);
    bool consulted = false;
    if (status == SCAN_STATUS_CLEAN) {
        int32_t verdict = BlockedOr(m_black_list, path, VERDICT_CLEAN, &consulted);
        *judged = consulted;
        return verdict;
    }
    // A stopped scan judged nothing; a status the service does not know judged nothing it can
    // read.
    return BlockedOr(m_black_list, path,
                     status == SCAN_STATUS_STOPPED ? VERDICT_CLEAN : VERDICT_ALLOW, &consulted);
}

int32_t ScannerEngine::DecideWithoutScan(BlackListManager* black_list, const wchar_t* path) {
    bool consulted = false;
    return BlockedOr(black_list, path, VERDICT_CLEAN, &consulted);
}

int32_t ScannerEngine::BlockedOr(BlackListManager* black_list, const wchar_t* path,
                                 int32_t otherwise, bool* consulted) {
    *consulted = false;
    AnsiText ansi_path;
    if (!black_list) return otherwise;
    if (!WideToAnsiExact(path, &ansi_path)) {
        // A path the code page holds exactly could have an entry: not knowing, deny.
        return HoldsExactly(path) ? VERDICT_INFECTED : otherwise;
    }
    int32_t blocked;
    {
        BlackListLock lock(black_list);
        blocked = black_list->LookupBlocked(std::string_view(ansi_path.get(), ansi_path.Length()));
    }
    *consulted = blocked >= 0;
    return blocked == 0 ? VERDICT_BLOCKED : otherwise;
}

int32_t ScannerEngine::DecideInfected(const wchar_t* threat_name, const wchar_t* path, bool* judged,
                                      bool* added) {
    AnsiText ansi_path;
    if (!m_black_list || !WideToAnsiExact(path, &ansi_path)) return VERDICT_INFECTED;
    // Converted before the lock is taken; a missing name still lets a blocked entry answer.
    AnsiText ansi_threat;
    const bool named = WideToAnsi(threat_name, &ansi_threat);
    int32_t recorded;
    try {
        BlackListLock lock(m_black_list);
        const uint64_t changes = m_black_list->GetChangeCount();
        recorded = named ? m_black_list->RecordDetection(ansi_path.get(), ansi_threat.get())
                         : m_black_list->LookupBlocked(ansi_path.get());
        // A blocked entry that was there before is no new detection.
        *added = recorded == 0 && m_black_list->GetChangeCount() != changes;
    } catch (...) {
        // Out of memory inside the list, which stays as it was: an infected file is denied.
        return VERDICT_INFECTED;
    }
    if (recorded == 0) {
        *judged = true;
        return VERDICT_BLOCKED;
    }
    // Released for the very threat found now.
    if (named && recorded == 1) {
        *judged = true;
        return VERDICT_ALLOW;
    }
    return VERDICT_INFECTED;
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
