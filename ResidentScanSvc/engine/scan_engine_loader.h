#pragma once
// The SCAN.DLL functions the service calls, loaded at run time from the program's folder.
#define SCANENGINE_NO_FUNCTION_DECLARATIONS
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

// Every entry is callable: when the library or one of its functions is missing, the entry
// answers SCAN_E_FAILURE, so the caller sees a failing engine rather than a crash.
const ScanEngineFunctions& ScanEngine();

// Points ScanEngine() at other functions (in-process fakes); null returns to SCAN.DLL. Null
// entries in the table answer as missing functions do.
void SetScanEngineFunctionsForTesting(const ScanEngineFunctions* functions);
