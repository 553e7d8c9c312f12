// QORFLT.DLL: the exported functions. Any of the driver-facing calls brings the control pipe up.
#define QORFLT_BUILD_DLL
#include "filter/qorflt_api.h"

#include "control_server.h"
#include "simulated_driver.h"

using qor_flt::SimulatedDriver;

extern "C" {

// The pipe comes up before the query is answered, so it is served even when the query returns an
// error status.
QORFLT_STATUS QORFLT_CALL FlQueryDriver(uint8_t* flag1, uint8_t* flag2) {
    qor_flt::StartControlServerOnce();
    return SimulatedDriver::Get().QueryDriver(flag1, flag2);
}

QORFLT_STATUS QORFLT_CALL FlSetOpt(uint64_t option, uint64_t value) {
    qor_flt::StartControlServerOnce();
    return SimulatedDriver::Get().SetOption(option, value);
}

// The length counts wide characters, the leading operation character included.
QORFLT_STATUS QORFLT_CALL FlSetOptVarlen(uint64_t option, uint32_t length, const wchar_t* buffer) {
    return SimulatedDriver::Get().SetOptionVarlen(option, length, buffer);
}

// Only the thread count and the context are used; the unnamed parameters are ignored.
QORFLT_STATUS QORFLT_CALL FlStartScanner2(uint32_t, uint32_t thread_count, uint32_t, uint32_t,
                                          uint32_t, uint32_t, void* context) {
    qor_flt::StartControlServerOnce();
    return SimulatedDriver::Get().StartScanner(thread_count, context);
}

// Blocks until running callbacks have ended, and is refused on a scanner thread.
QORFLT_STATUS QORFLT_CALL FlStopScanner(void) { return SimulatedDriver::Get().StopScanner(); }

// Forgets cached verdicts and trusted programs; options and running scanner threads stay.
QORFLT_STATUS QORFLT_CALL FlStopDriver(void) { return SimulatedDriver::Get().StopDriver(); }

QORFLT_STATUS QORFLT_CALL FlInvalidateCacheEntryOfFile(const wchar_t* path) {
    return SimulatedDriver::Get().InvalidateCacheEntry(path);
}

}  // extern "C"
