#include "qorflt_loader.h"

#include <windows.h>

#include <atomic>

#include "common/program_folder_library.h"

namespace {

QORFLT_STATUS QORFLT_CALL MissingQueryDriver(uint8_t*, uint8_t*) { return QORFLT_E_NOT_RUNNING; }
QORFLT_STATUS QORFLT_CALL MissingSetOpt(uint64_t, uint64_t) { return QORFLT_E_NOT_RUNNING; }
QORFLT_STATUS QORFLT_CALL MissingSetOptVarlen(uint64_t, uint32_t, const wchar_t*) {
    return QORFLT_E_NOT_RUNNING;
}
QORFLT_STATUS QORFLT_CALL MissingStartScanner2(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                               uint32_t, void*) {
    return QORFLT_E_NOT_RUNNING;
}
QORFLT_STATUS QORFLT_CALL MissingStop() { return QORFLT_E_NOT_RUNNING; }
QORFLT_STATUS QORFLT_CALL MissingInvalidate(const wchar_t*) { return QORFLT_E_NOT_RUNNING; }

QorFltFunctions CompleteTable(QorFltFunctions table) {
    FillMissingFunction(table.FlQueryDriver, &MissingQueryDriver);
    FillMissingFunction(table.FlSetOpt, &MissingSetOpt);
    FillMissingFunction(table.FlSetOptVarlen, &MissingSetOptVarlen);
    FillMissingFunction(table.FlStartScanner2, &MissingStartScanner2);
    FillMissingFunction(table.FlStopScanner, &MissingStop);
    FillMissingFunction(table.FlStopDriver, &MissingStop);
    FillMissingFunction(table.FlInvalidateCacheEntryOfFile, &MissingInvalidate);
    return table;
}

QorFltFunctions LoadFromLibrary() {
    // Stays loaded for the life of the process: its threads call back into the service.
    HMODULE module = LoadLibraryFromProgramFolder(L"QORFLT.DLL");
    QorFltFunctions table = {};
    table.FlQueryDriver = GetLibraryFunction<PFN_FlQueryDriver>(module, "FlQueryDriver");
    table.FlSetOpt = GetLibraryFunction<PFN_FlSetOpt>(module, "FlSetOpt");
    table.FlSetOptVarlen = GetLibraryFunction<PFN_FlSetOptVarlen>(module, "FlSetOptVarlen");
    table.FlStartScanner2 = GetLibraryFunction<PFN_FlStartScanner2>(module, "FlStartScanner2");
    table.FlStopScanner = GetLibraryFunction<PFN_FlStopScanner>(module, "FlStopScanner");
    table.FlStopDriver = GetLibraryFunction<PFN_FlStopDriver>(module, "FlStopDriver");
    table.FlInvalidateCacheEntryOfFile = GetLibraryFunction<PFN_FlInvalidateCacheEntryOfFile>(
        module, "FlInvalidateCacheEntryOfFile");
    return CompleteTable(table);
}

std::atomic<const QorFltFunctions*> g_override{nullptr};

}  // namespace

const QorFltFunctions& QorFlt() {
    if (const QorFltFunctions* functions = g_override.load()) return *functions;
    static const QorFltFunctions library = LoadFromLibrary();
    return library;
}

void SetQorFltFunctionsForTesting(const QorFltFunctions* functions) {
    static QorFltFunctions completed;
    if (functions) {
        completed = CompleteTable(*functions);
        g_override.store(&completed);
    } else {
        g_override.store(nullptr);
    }
}
