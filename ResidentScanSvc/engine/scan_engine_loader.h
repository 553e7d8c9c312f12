#pragma once
// The SCAN.DLL functions the service calls, loaded at run time from the program's folder.
#include <windows.h>

#include <cstdint>

#define SCANENGINE_NO_FUNCTION_DECLARATIONS
#include "engine_fault_guard.h"
#include "scan_engine_api.h"

struct ScanEngineFunctions {
    PFN_ScanEngine_Initialize Initialize;
    PFN_ScanEngine_CreateInstance CreateInstance;
    PFN_ScanEngine_SetIntOption SetIntOption;
    PFN_ScanEngine_ScanObjectByHandle ScanObjectByHandle;
    PFN_ScanEngine_ScanObject ScanObject;
    PFN_ScanEngine_DestroyInstance DestroyInstance;
    PFN_ScanEngine_Uninitialize Uninitialize;
};

// Holds the loaded engine library in place for its lifetime: no reload happens while one
// exists, so its functions stay callable. The first one loads the library (its initialiser runs
// here, outside any fault guard); while it fails to load, every use tries again, and the first
// failure and the load that ends them are logged. Every entry is callable: when the library or
// one of its functions is missing, the entry answers SCAN_E_FAILURE, so the caller sees a
// failing engine.
class ScanEngineLibraryUse {
public:
    ScanEngineLibraryUse();
    ~ScanEngineLibraryUse();
    ScanEngineLibraryUse(const ScanEngineLibraryUse&) = delete;
    ScanEngineLibraryUse& operator=(const ScanEngineLibraryUse&) = delete;

    const ScanEngineFunctions& Functions() const;
    // The engine module's image: a fault inside it is the engine's own.
    const EngineImage& Image() const;
    // Changes at every reload; instances made under another generation belong to a library that
    // is gone and must never be called.
    uint32_t Generation() const;
};

// The current function table, for callers that make no instance reload could outlive
// (benchmarks).
const ScanEngineFunctions& ScanEngine();

// More abandoned instances than this make the library due for a reload.
constexpr uint32_t kAbandonedInstancesBeforeReload = 8;

// An instance whose engine call faulted was given up without being called again: its memory,
// and whatever its abandoned frames held, stay lost until the library is reloaded.
void CountAbandonedScanEngineInstance();
uint32_t AbandonedScanEngineInstances();
// The generation of the loaded library, as ScanEngineLibraryUse::Generation gives it.
uint32_t CurrentScanEngineGeneration();
// Each load of an engine library linked with a static C++ runtime keeps a thread-local storage
// index that nothing frees (the stand-in's does); a process has 1,088, and one whose library
// finds none aborts. A reload is made only while at least this many are free.
constexpr unsigned kTlsIndexesKeptFree = 64;
// Whether a reload would leave kTlsIndexesKeptFree indexes free.
bool ScanEngineReloadHasRoom();
// Unloads and loads the library again when more than kAbandonedInstancesBeforeReload instances
// were abandoned since it was loaded. Call only when
// no engine instance of the current generation is left. Waits for nothing: while an engine
// call is under way (a stuck one, say) it does not reload, nor without ScanEngineReloadHasRoom.
// True when it reloaded.
bool ReloadScanEngineIfDue();

// Points the loader at other functions (in-process fakes) whose image is the module holding
// them; null returns to SCAN.DLL. Null entries answer as missing functions do. Resets the count
// of abandoned instances.
void SetScanEngineFunctionsForTesting(const ScanEngineFunctions* functions);
// Loads another file of the program's folder in place of SCAN.DLL (null: SCAN.DLL again), at
// the next use.
void SetScanEngineLibraryForTesting(const wchar_t* file_name);
