#include "scan_engine_loader.h"

#include <windows.h>

#include <atomic>

#include "program_folder_library.h"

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

ScanEngineFunctions CompleteTable(ScanEngineFunctions table) {
    FillMissingFunction(table.Initialize, &MissingInitialize);
    FillMissingFunction(table.CreateInstance, &MissingCreateInstance);
    FillMissingFunction(table.SetIntOption, &MissingSetIntOption);
    FillMissingFunction(table.ScanObjectByHandle, &MissingScanObjectByHandle);
    FillMissingFunction(table.ScanObject, &MissingScanObject);
    FillMissingFunction(table.DestroyInstance, &MissingDestroyInstance);
    FillMissingFunction(table.Uninitialize, &MissingUninitialize);
    return table;
}

ScanEngineFunctions LoadFromLibrary() {
    // Stays loaded for the life of the process: engines may run until the very end.
    HMODULE module = LoadLibraryFromProgramFolder(L"SCAN.DLL");
    ScanEngineFunctions table = {};
    table.Initialize =
        GetLibraryFunction<PFN_ScanEngine_Initialize>(module, "ScanEngine_Initialize");
    table.CreateInstance =
        GetLibraryFunction<PFN_ScanEngine_CreateInstance>(module, "ScanEngine_CreateInstance");
    table.SetIntOption =
        GetLibraryFunction<PFN_ScanEngine_SetIntOption>(module, "ScanEngine_SetIntOption");
    table.ScanObjectByHandle = GetLibraryFunction<PFN_ScanEngine_ScanObjectByHandle>(
        module, "ScanEngine_ScanObjectByHandle");
    table.ScanObject =
        GetLibraryFunction<PFN_ScanEngine_ScanObject>(module, "ScanEngine_ScanObject");
    table.DestroyInstance =
        GetLibraryFunction<PFN_ScanEngine_DestroyInstance>(module, "ScanEngine_DestroyInstance");
    table.Uninitialize =
        GetLibraryFunction<PFN_ScanEngine_Uninitialize>(module, "ScanEngine_Uninitialize");
    return CompleteTable(table);
}

std::atomic<const ScanEngineFunctions*> g_override{nullptr};

}  // namespace

const ScanEngineFunctions& ScanEngine() {
    if (const ScanEngineFunctions* functions = g_override.load()) return *functions;
    static const ScanEngineFunctions library = LoadFromLibrary();
    return library;
}

void SetScanEngineFunctionsForTesting(const ScanEngineFunctions* functions) {
    static ScanEngineFunctions completed;
    if (functions) {
        completed = CompleteTable(*functions);
        g_override.store(&completed);
    } else {
        g_override.store(nullptr);
    }
}
