#pragma once
// The QORFLT.DLL functions the service calls, loaded at run time from the program's folder.
#define QORFLT_NO_FUNCTION_DECLARATIONS
#include "qorflt_api.h"

struct QorFltFunctions {
    PFN_FlQueryDriver FlQueryDriver;
    PFN_FlSetOpt FlSetOpt;
    PFN_FlSetOptVarlen FlSetOptVarlen;
    PFN_FlStartScanner2 FlStartScanner2;
    PFN_FlStopScanner FlStopScanner;
    PFN_FlStopDriver FlStopDriver;
    PFN_FlInvalidateCacheEntryOfFile FlInvalidateCacheEntryOfFile;
};

// Every entry is callable: when the library or one of its functions is missing, the entry
// answers QORFLT_E_NOT_RUNNING, so Start fails with its code instead of the program failing.
const QorFltFunctions& QorFlt();

// Points QorFlt() at other functions (in-process fakes); null returns to QORFLT.DLL. Null
// entries in the table answer as missing functions do.
void SetQorFltFunctionsForTesting(const QorFltFunctions* functions);
