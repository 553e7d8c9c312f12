/*
 * Hands callers one table of filter library functions that can be called without null checks.
 * QorFlt() prefers a table installed by SetQorFltFunctionsForTesting; otherwise it loads the DLL
 * on first use and keeps the result for the process. In both cases kExports pairs each table entry
 * with its export name and a fallback function that answers QORFLT_E_NOT_RUNNING.
 */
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
// Serves both FlStopScanner and FlStopDriver, which share one signature.
QORFLT_STATUS QORFLT_CALL MissingStop() { return QORFLT_E_NOT_RUNNING; }
QORFLT_STATUS QORFLT_CALL MissingInvalidate(const wchar_t*) { return QORFLT_E_NOT_RUNNING; }

// The library's functions, each with the answer of a library that is not running.
template <typename Function>
using FltExport = LibraryExport<QorFltFunctions, Function>;
// A fallback must keep the exact signature and calling convention of its export, since callers
// reach either one through the same pointer.
const FltExport<PFN_FlQueryDriver> kQueryDriver{&QorFltFunctions::FlQueryDriver, "FlQueryDriver",
                                                &MissingQueryDriver};
const FltExport<PFN_FlSetOpt> kSetOpt{&QorFltFunctions::FlSetOpt, "FlSetOpt", &MissingSetOpt};
const FltExport<PFN_FlSetOptVarlen> kSetOptVarlen{&QorFltFunctions::FlSetOptVarlen,
                                                  "FlSetOptVarlen", &MissingSetOptVarlen};
const FltExport<PFN_FlStartScanner2> kStartScanner2{&QorFltFunctions::FlStartScanner2,
                                                    "FlStartScanner2", &MissingStartScanner2};
const FltExport<PFN_FlStopScanner> kStopScanner{&QorFltFunctions::FlStopScanner, "FlStopScanner",
                                                &MissingStop};
const FltExport<PFN_FlStopDriver> kStopDriver{&QorFltFunctions::FlStopDriver, "FlStopDriver",
                                              &MissingStop};
const FltExport<PFN_FlInvalidateCacheEntryOfFile> kInvalidate{
    &QorFltFunctions::FlInvalidateCacheEntryOfFile, "FlInvalidateCacheEntryOfFile",
    &MissingInvalidate};

// A function added to QorFltFunctions has to be listed here too, because both ways of building a
// table work through this tuple.
const auto kExports = std::make_tuple(kQueryDriver, kSetOpt, kSetOptVarlen, kStartScanner2,
                                      kStopScanner, kStopDriver, kInvalidate);

QorFltFunctions CompleteTable(QorFltFunctions table) {
    FillMissingFunctions(&table, kExports);
    return table;
}

QorFltFunctions LoadFromLibrary() {
    // Stays loaded for the life of the process: its threads call back into the service.
    return LibraryFunctions<QorFltFunctions>(LoadLibraryFromProgramFolder(L"QORFLT.DLL"), kExports);
}

std::atomic<const QorFltFunctions*> g_override{nullptr};

}  // namespace

const QorFltFunctions& QorFlt() {
    if (const QorFltFunctions* functions = g_override.load()) return *functions;
    // Initialised once, even when first callers arrive together, so a library that is missing then
    // is not looked for again. An installed override returns above and triggers no load.
    static const QorFltFunctions library = LoadFromLibrary();
    return library;
}

void SetQorFltFunctionsForTesting(const QorFltFunctions* functions) {
    static QorFltFunctions completed;
    if (functions) {
        // The caller's table is copied, so it need not outlive this call, and its null entries are
        // filled in the copy only.
        completed = CompleteTable(*functions);
        g_override.store(&completed);
    } else {
        g_override.store(nullptr);
    }
}
