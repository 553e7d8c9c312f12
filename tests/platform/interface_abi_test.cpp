// The calls between the service and the two platform libraries, checked where they can break:
// on i686 every argument is a 4-byte stack slot (8 for a 64-bit one) that the callee pops
// (__stdcall), so a changed argument, width or calling convention misaligns the stack of every
// call. These checks fail the build instead. A callback or function type that is not __stdcall
// matches no specialisation and fails too.
#include <cstdint>
#include <type_traits>

#include "filter/qorflt_api.h"
#include "engine/scan_engine_api.h"

namespace {

template <typename Function>
struct StdcallStackBytes;

template <typename Result, typename... Args>
struct StdcallStackBytes<Result(__stdcall*)(Args...)> {
    static constexpr unsigned kValue = (0u + ... + ((sizeof(Args) + 3u) & ~3u));
};

template <typename Function>
constexpr unsigned kStackBytes = StdcallStackBytes<Function>::kValue;

// The exports are declared with the very types the loaders use.
static_assert(std::is_same_v<decltype(&FlQueryDriver), PFN_FlQueryDriver>);
static_assert(std::is_same_v<decltype(&FlSetOpt), PFN_FlSetOpt>);
static_assert(std::is_same_v<decltype(&FlSetOptVarlen), PFN_FlSetOptVarlen>);
static_assert(std::is_same_v<decltype(&FlStartScanner2), PFN_FlStartScanner2>);
static_assert(std::is_same_v<decltype(&FlStopScanner), PFN_FlStopScanner>);
static_assert(std::is_same_v<decltype(&FlStopDriver), PFN_FlStopDriver>);
static_assert(
    std::is_same_v<decltype(&FlInvalidateCacheEntryOfFile), PFN_FlInvalidateCacheEntryOfFile>);
static_assert(std::is_same_v<decltype(&ScanEngine_Initialize), PFN_ScanEngine_Initialize>);
static_assert(std::is_same_v<decltype(&ScanEngine_CreateInstance), PFN_ScanEngine_CreateInstance>);
static_assert(std::is_same_v<decltype(&ScanEngine_SetIntOption), PFN_ScanEngine_SetIntOption>);
static_assert(
    std::is_same_v<decltype(&ScanEngine_ScanObjectByHandle), PFN_ScanEngine_ScanObjectByHandle>);
static_assert(std::is_same_v<decltype(&ScanEngine_ScanObject), PFN_ScanEngine_ScanObject>);
static_assert(
    std::is_same_v<decltype(&ScanEngine_DestroyInstance), PFN_ScanEngine_DestroyInstance>);
static_assert(std::is_same_v<decltype(&ScanEngine_Uninitialize), PFN_ScanEngine_Uninitialize>);

#if !defined(_WIN64)
// Every callback argument is 32 bits wide; the number of arguments is the library's.
static_assert(sizeof(QORFLT_ARG) == 4 && sizeof(void*) == 4 && sizeof(SCAN_INSTANCE) == 4);
static_assert(kStackBytes<QORFLT_SCAN_REQUEST_CALLBACK> == 14 * 4);
static_assert(kStackBytes<QORFLT_DRIVE_ROOT_CALLBACK> == 10 * 4);
static_assert(kStackBytes<QORFLT_CANCEL_CALLBACK> == 4 * 4);
static_assert(kStackBytes<QORFLT_SCANNER_STOP_CALLBACK> == 3 * 4);
static_assert(kStackBytes<QORFLT_NOTIFY_INT_CALLBACK> == 0);
static_assert(kStackBytes<QORFLT_NOTIFY_BOOL_CALLBACK> == 0);
// The option code and value are 64-bit numbers; FlStartScanner2 takes seven 32-bit arguments.
static_assert(kStackBytes<PFN_FlQueryDriver> == 2 * 4);
static_assert(kStackBytes<PFN_FlSetOpt> == 2 * 8);
static_assert(kStackBytes<PFN_FlSetOptVarlen> == 8 + 2 * 4);
static_assert(kStackBytes<PFN_FlStartScanner2> == 7 * 4);
static_assert(kStackBytes<PFN_FlStopScanner> == 0 && kStackBytes<PFN_FlStopDriver> == 0);
static_assert(kStackBytes<PFN_FlInvalidateCacheEntryOfFile> == 4);
static_assert(kStackBytes<PFN_ScanEngine_Initialize> == 2 * 4);
static_assert(kStackBytes<PFN_ScanEngine_CreateInstance> == 4);
static_assert(kStackBytes<PFN_ScanEngine_SetIntOption> == 3 * 4);
static_assert(kStackBytes<PFN_ScanEngine_ScanObjectByHandle> == 8 * 4);
static_assert(kStackBytes<PFN_ScanEngine_ScanObject> == 9 * 4);
static_assert(kStackBytes<PFN_ScanEngine_DestroyInstance> == 4);
static_assert(kStackBytes<PFN_ScanEngine_Uninitialize> == 0);
// The one-byte results: the library reads only the low byte.
static_assert(
    sizeof(std::invoke_result_t<QORFLT_CANCEL_CALLBACK, uint32_t, QORFLT_ARG, QORFLT_ARG, void*>) ==
    1);
#endif

}  // namespace
