#include "scan_engine_loader.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "common/annotated_locks.h"
#include "engine_events.h"
#include "common/program_folder_library.h"
#include "eventlog/svc_event_log.h"

namespace {

SCAN_RESULT SCANENGINE_CALL MissingInitialize(const wchar_t*, const wchar_t*) {
    return SCAN_E_FAILURE;
}
SCAN_RESULT SCANENGINE_CALL MissingCreateInstance(SCAN_INSTANCE*) { return SCAN_E_FAILURE; }
SCAN_RESULT SCANENGINE_CALL MissingSetIntOption(SCAN_INSTANCE, int32_t, int32_t) {
    return SCAN_E_FAILURE;
}
SCAN_RESULT SCANENGINE_CALL MissingScanObjectByHandle(SCAN_INSTANCE, void*, const wchar_t*,
                                                      uint32_t, uint32_t*, uint32_t*,
                                                      const wchar_t**, uint32_t) {
    return SCAN_E_FAILURE;
}
SCAN_RESULT SCANENGINE_CALL MissingScanObject(SCAN_INSTANCE, uint32_t, const wchar_t*, uint32_t,
                                              uint32_t*, uint32_t*, const wchar_t**, uint32_t,
                                              const wchar_t*) {
    return SCAN_E_FAILURE;
}
SCAN_RESULT SCANENGINE_CALL MissingDestroyInstance(SCAN_INSTANCE) { return SCAN_E_FAILURE; }
SCAN_RESULT SCANENGINE_CALL MissingUninitialize() { return SCAN_E_FAILURE; }

// The engine's functions, each with the answer of a failing engine.
template <typename Function>
using EngineExport = LibraryExport<ScanEngineFunctions, Function>;
const EngineExport<PFN_ScanEngine_Initialize> kInitialize{
    &ScanEngineFunctions::Initialize, "ScanEngine_Initialize", &MissingInitialize};
const EngineExport<PFN_ScanEngine_CreateInstance> kCreateInstance{
    &ScanEngineFunctions::CreateInstance, "ScanEngine_CreateInstance", &MissingCreateInstance};
const EngineExport<PFN_ScanEngine_SetIntOption> kSetIntOption{
    &ScanEngineFunctions::SetIntOption, "ScanEngine_SetIntOption", &MissingSetIntOption};
const EngineExport<PFN_ScanEngine_ScanObjectByHandle> kScanObjectByHandle{
    &ScanEngineFunctions::ScanObjectByHandle, "ScanEngine_ScanObjectByHandle",
    &MissingScanObjectByHandle};
const EngineExport<PFN_ScanEngine_ScanObject> kScanObject{
    &ScanEngineFunctions::ScanObject, "ScanEngine_ScanObject", &MissingScanObject};
const EngineExport<PFN_ScanEngine_DestroyInstance> kDestroyInstance{
    &ScanEngineFunctions::DestroyInstance, "ScanEngine_DestroyInstance", &MissingDestroyInstance};
const EngineExport<PFN_ScanEngine_Uninitialize> kUninitialize{
    &ScanEngineFunctions::Uninitialize, "ScanEngine_Uninitialize", &MissingUninitialize};

const auto kExports =
    std::make_tuple(kInitialize, kCreateInstance, kSetIntOption, kScanObjectByHandle, kScanObject,
                    kDestroyInstance, kUninitialize);

ScanEngineFunctions CompleteTable(ScanEngineFunctions table) {
    FillMissingFunctions(&table, kExports);
    return table;
}

ScanEngineFunctions FunctionsOf(HMODULE module) {
    return LibraryFunctions<ScanEngineFunctions>(module, kExports);
}

EngineImage ImageOf(HMODULE module) {
    if (!module) return {0, 0};
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    uintptr_t begin = reinterpret_cast<uintptr_t>(base);
    // The end is the first address past the image: a base of 0x10000000 and a size of 0x5000 give
    // 0x10005000.
    return {begin, begin + nt->OptionalHeader.SizeOfImage};
}

// The reference count is left unchanged, so the handle is borrowed and must not be freed. It is
// null when no module holds the address, which ImageOf turns into an empty range.
HMODULE ModuleHolding(const void* address) {
    HMODULE module = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        static_cast<LPCWSTR>(address), &module);
    return module;
}

// Everything below is guarded by g_lock: shared by engine calls, exclusive while the library
// is loaded, unloaded or replaced.
SrwLock g_lock;
bool g_loaded GUARDED_BY(g_lock) = false;
// Not an owner: a global owner would free the library at process exit, under threads that may
// still be inside it. Freed only by UnloadLocked.
HMODULE g_module GUARDED_BY(g_lock) = nullptr;
ScanEngineFunctions g_functions GUARDED_BY(g_lock) = {};
EngineImage g_image GUARDED_BY(g_lock) = {0, 0};
// Read without the lock by CurrentScanEngineGeneration.
std::atomic<uint32_t> g_generation{1};
const ScanEngineFunctions* g_override GUARDED_BY(g_lock) = nullptr;
std::wstring g_file_name GUARDED_BY(g_lock) = L"SCAN.DLL";
// Atomic because instances are counted without g_lock.
std::atomic<uint32_t> g_abandoned{0};

// Whether the last load failed, so that only the first failure of a run of them, and the load
// that ends it, are logged.
bool g_load_failed GUARDED_BY(g_lock) = false;

// Runs under the exclusive lock, where nothing may throw: an event that cannot be made is left out.
void ReportLoad(DWORD error) noexcept REQUIRES(g_lock) {
    if ((error != 0) == g_load_failed) return;
    g_load_failed = error != 0;
    try {
        const std::wstring text =
            error != 0
                ? L"Antivirus engine library " + g_file_name + L" could not be loaded (error " +
                      std::to_wstring(error) + L"), tried again whenever an engine is made"
                : L"Antivirus engine library " + g_file_name + L" loaded, engines can be made";
        ReportEngineEvent(text.c_str(),
                          error != 0 ? SVC_EVENT_ENGINES_DEGRADED : SVC_EVENT_ENGINES_RESTORED);
    } catch (...) {
    }
}

// A library that fails to load is not counted as loaded: its entries answer as missing ones for
// the use that tried, and the next use tries again.
void LoadLocked() REQUIRES(g_lock) {
    if (g_override) {
        g_functions = CompleteTable(*g_override);
        g_image = ImageOf(ModuleHolding(reinterpret_cast<const void*>(g_functions.Initialize)));
        g_loaded = true;
        return;
    }
    g_module = LoadLibraryFromProgramFolder(g_file_name.c_str());
    const DWORD error = g_module ? 0 : std::max<DWORD>(GetLastError(), 1);
    g_functions = FunctionsOf(g_module);
    g_image = ImageOf(g_module);
    g_loaded = g_module != nullptr;
    ReportLoad(error);
}

void UnloadLocked() REQUIRES(g_lock) {
    if (g_module) FreeLibrary(g_module);
    g_module = nullptr;
    g_functions = CompleteTable({});
    g_image = {0, 0};
    g_loaded = false;
    // Raised even if nothing was loaded, so an instance made under generation 1 is refused once
    // the number is 2.
    ++g_generation;
}

}  // namespace

// The use holds g_lock shared from its construction to its destruction; the lock is private to
// this file, so the header cannot name what the use holds: these four are beyond the analysis.
ScanEngineLibraryUse::ScanEngineLibraryUse() NO_THREAD_SAFETY_ANALYSIS {
    bool tried = false;
    for (;;) {
        g_lock.LockShared();
        if (g_loaded || tried) return;
        g_lock.UnlockShared();
        ExclusiveSrwGuard loading(&g_lock);
        if (!g_loaded) LoadLocked();
        tried = true;
    }
}

ScanEngineLibraryUse::~ScanEngineLibraryUse() NO_THREAD_SAFETY_ANALYSIS { g_lock.UnlockShared(); }

const ScanEngineFunctions& ScanEngineLibraryUse::Functions() const NO_THREAD_SAFETY_ANALYSIS {
    return g_functions;
}

const EngineImage& ScanEngineLibraryUse::Image() const NO_THREAD_SAFETY_ANALYSIS { return g_image; }

// Stable for the life of the use, since raising the number takes the exclusive lock.
uint32_t ScanEngineLibraryUse::Generation() const { return g_generation.load(); }

// May be out of date once returned, as no lock is held.
uint32_t CurrentScanEngineGeneration() { return g_generation.load(); }

const ScanEngineFunctions& ScanEngine() {
    ScanEngineLibraryUse library;
    return library.Functions();
}

void CountAbandonedScanEngineInstance() { ++g_abandoned; }

uint32_t AbandonedScanEngineInstances() { return g_abandoned.load(); }

bool ScanEngineReloadHasRoom() {
    // Counted by taking them: the process cannot say how many are free.
    DWORD taken[kTlsIndexesKeptFree];
    unsigned count = 0;
    while (count < kTlsIndexesKeptFree) {
        const DWORD index = TlsAlloc();
        if (index == TLS_OUT_OF_INDEXES) break;
        taken[count++] = index;
    }
    for (unsigned i = 0; i < count; ++i) TlsFree(taken[i]);
    return count == kTlsIndexesKeptFree;
}

bool ReloadScanEngineIfDue() {
    // Never waits: a call stuck inside the library would hold the reload for good, and every
    // engine call after it, queued behind the exclusive request.
    if (!g_lock.TryLock()) return false;
    const bool worn =
        g_abandoned.load() > kAbandonedInstancesBeforeReload && ScanEngineReloadHasRoom();
    if (worn) {
        UnloadLocked();
        LoadLocked();
        g_abandoned = 0;
    }
    g_lock.Unlock();
    return worn;
}

void SetScanEngineFunctionsForTesting(const ScanEngineFunctions* functions) {
    // Static, so g_override stays valid after the caller's table is gone. It is written only under
    // the exclusive lock, when no use can be reading the functions.
    static ScanEngineFunctions kept;
    ExclusiveSrwGuard changing(&g_lock);
    if (functions) kept = *functions;
    g_override = functions ? &kept : nullptr;
    UnloadLocked();
    g_abandoned = 0;
}

void SetScanEngineLibraryForTesting(const wchar_t* file_name) {
    ExclusiveSrwGuard changing(&g_lock);
    g_file_name = file_name ? file_name : L"SCAN.DLL";
    // LoadLocked prefers an override, so one left in place would keep the new file name from being
    // used.
    g_override = nullptr;
    UnloadLocked();
    g_abandoned = 0;
}
