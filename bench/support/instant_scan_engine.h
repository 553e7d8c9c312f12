#pragma once
// An engine that finds every file clean at once, so a benchmark times the service's own
// decision step (path conversion, list lock, lookup) rather than scanning.
#include "engine/scan_engine_loader.h"

namespace qor_bench {

inline SCAN_RESULT SCANENGINE_CALL InstantScan(SCAN_INSTANCE, void*, const wchar_t*, uint32_t,
                                               uint32_t* status, uint32_t*, const wchar_t** threat,
                                               uint32_t) {
    *status = SCAN_STATUS_CLEAN;
    *threat = nullptr;
    return SCAN_OK;
}
inline SCAN_RESULT SCANENGINE_CALL InstantNewInstance(SCAN_INSTANCE* instance) {
    *instance = 1;
    return SCAN_OK;
}
inline SCAN_RESULT SCANENGINE_CALL InstantSetOption(SCAN_INSTANCE, int32_t, int32_t) {
    return SCAN_OK;
}
inline SCAN_RESULT SCANENGINE_CALL InstantInitialize(const wchar_t*, const wchar_t*) {
    return SCAN_OK;
}

// The loader's function table of that engine; hand it to SetScanEngineFunctionsForTesting.
inline ScanEngineFunctions InstantScanEngine() {
    ScanEngineFunctions instant = {};
    instant.Initialize = &InstantInitialize;
    instant.CreateInstance = &InstantNewInstance;
    instant.SetIntOption = &InstantSetOption;
    instant.ScanObjectByHandle = &InstantScan;
    return instant;
}

}  // namespace qor_bench
