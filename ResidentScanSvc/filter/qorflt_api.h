// Interface of the filter library QORFLT.DLL, shared by the service (which loads it at run time)
// and the library itself, so both sides agree on every signature.
//
// Calling convention: __stdcall for every function and every callback. On i686 the exports carry
// undecorated names, so GetProcAddress("FlQueryDriver") works on both targets.
// Callback arguments are 32 bits wide on i686; on x86_64 pointer and handle arguments (and the
// arguments nobody reads) are pointer-sized. Argument positions are the same on both.
#ifndef QOR_RESIDENTSCANSVC_FILTER_QORFLT_API_H
#define QOR_RESIDENTSCANSVC_FILTER_QORFLT_API_H

#include <stdint.h>
#include <wchar.h>

#if defined(_WIN32)
#define QORFLT_CALL __stdcall
#else
#define QORFLT_CALL
#endif

#if defined(QORFLT_BUILD_DLL)
#define QORFLT_API __declspec(dllexport)
#else
#define QORFLT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Every function returns a status: negative is failure, anything else success.
typedef int32_t QORFLT_STATUS;

#define QORFLT_OK 0
#define QORFLT_E_INVALID_ARGUMENT (-1)
#define QORFLT_E_NOT_RUNNING (-2)  // no scanner started, or the driver is not reachable
#define QORFLT_E_ALREADY_RUNNING (-3)
#define QORFLT_E_UNKNOWN_OPTION (-4)
#define QORFLT_E_NO_RESOURCES (-5)

// Option codes for FlSetOpt / FlSetOptVarlen.
#define QORFLT_OPT_SERVICE_PID 0x2000700u      // the scanning service's process id
#define QORFLT_OPT_SERVICE_PID_ALT 0x2000702u  // the same, for the driver's second check
#define QORFLT_OPT_EXCLUDE_SERVICE 0x2000108u  // 1: the service's own accesses pass
#define QORFLT_OPT_TRUSTED_PROCESS 0x2000109u  // varlen: code 1, then an executable's full path
#define QORFLT_OPT_MAX_SCAN_SIZE 0x2000104u    // largest file size handed to the scanner
#define QORFLT_OPT_DETACH_SCANNER 0x2000D04u   // set at stop
#define QORFLT_OPT_DRAIN_QUEUE 0x2000505u      // set at stop

// The code at position 0 of a trusted-process value.
#define QORFLT_TRUSTED_PROCESS_ADD 1

// Callback options: the value is the callback's address.
#define QORFLT_CB_NOTIFY_1 0x10001001u      // QORFLT_NOTIFY_INT_CALLBACK
#define QORFLT_CB_NOTIFY_2 0x10001002u      // QORFLT_NOTIFY_INT_CALLBACK
#define QORFLT_CB_NOTIFY_3 0x10001003u      // QORFLT_NOTIFY_INT_CALLBACK
#define QORFLT_CB_NOTIFY_4 0x10001004u      // QORFLT_NOTIFY_INT_CALLBACK
#define QORFLT_CB_DRIVE_ROOT 0x10001006u    // QORFLT_DRIVE_ROOT_CALLBACK
#define QORFLT_CB_NOTIFY_7 0x10001007u      // QORFLT_NOTIFY_INT_CALLBACK
#define QORFLT_CB_NOTIFY_8 0x10001008u      // QORFLT_NOTIFY_INT_CALLBACK
#define QORFLT_CB_CANCEL 0x1000100Au        // QORFLT_CANCEL_CALLBACK
#define QORFLT_CB_SCANNER_STOP 0x1000100Cu  // QORFLT_SCANNER_STOP_CALLBACK
#define QORFLT_CB_NOTIFY_E 0x1000100Eu      // QORFLT_NOTIFY_BOOL_CALLBACK
#define QORFLT_CB_NOTIFY_F 0x1000100Fu      // QORFLT_NOTIFY_INT_CALLBACK
#define QORFLT_CB_SCAN_REQUEST 0x10001012u  // QORFLT_SCAN_REQUEST_CALLBACK

// Verdicts a scan-request callback returns. 2 and 10 deny the access; 1 and 6 allow it.
#define QORFLT_VERDICT_ALLOW 1      // released entry, unknown engine status, or no path
#define QORFLT_VERDICT_BLOCKED 2    // the file is on the black list
#define QORFLT_VERDICT_CLEAN 6      // nothing found
#define QORFLT_VERDICT_INFECTED 10  // infected but not recorded, or no scan could be made

static inline int QorFltVerdictDeniesAccess(int32_t verdict) {
    return verdict == QORFLT_VERDICT_BLOCKED || verdict == QORFLT_VERDICT_INFECTED;
}

// Scanner-stop flags (argument 2 of the scanner-stop callback).
#define QORFLT_STOP_KEEP_STOPPED 0x2u  // do not restart
#define QORFLT_STOP_DRIVER 0x1u        // the driver goes down too

// Request-flag bit asking for the engine's quick mode (argument 9 of a scan request).
#define QORFLT_REQUEST_QUICK 0x40u

// FlStartScanner2's values as the service passes them.
#define QORFLT_SCANNER_THREADS 5

// An argument position nobody reads.
typedef uintptr_t QORFLT_ARG;

// 0x10001012: arg 1 scanner thread index (0-4), 2 value passed on to the engine, 3 wide path,
// 4 pointer to the open file's handle (the callee may write 0 into it), 9 request flags,
// 14 context. Returns a verdict.
typedef int32_t(QORFLT_CALL* QORFLT_SCAN_REQUEST_CALLBACK)(
    uint32_t thread_index, uint32_t pass_on, const wchar_t* path, void** handle_cell, QORFLT_ARG a5,
    QORFLT_ARG a6, QORFLT_ARG a7, QORFLT_ARG a8, uint32_t request_flags, QORFLT_ARG a10,
    QORFLT_ARG a11, QORFLT_ARG a12, QORFLT_ARG a13, void* context);

// 0x10001006: arg 1 thread index, 2 pointer to a wide drive letter, 5 signed drive number
// (negative: use the letter), 10 context. Returns 1.
typedef int32_t(QORFLT_CALL* QORFLT_DRIVE_ROOT_CALLBACK)(uint32_t thread_index,
                                                         const wchar_t* drive_letter, QORFLT_ARG a3,
                                                         QORFLT_ARG a4, int32_t drive_number,
                                                         QORFLT_ARG a6, QORFLT_ARG a7,
                                                         QORFLT_ARG a8, QORFLT_ARG a9,
                                                         void* context);

// 0x1000100A: arg 1 thread index, 4 context. Returns TRUE (only the low byte is read).
typedef uint8_t(QORFLT_CALL* QORFLT_CANCEL_CALLBACK)(uint32_t thread_index, QORFLT_ARG a2,
                                                     QORFLT_ARG a3, void* context);

// 0x1000100C: arg 2 flags, 3 context. Returns TRUE. Delivered on a thread of its own.
typedef uint8_t(QORFLT_CALL* QORFLT_SCANNER_STOP_CALLBACK)(QORFLT_ARG a1, uint32_t flags,
                                                           void* context);

// The fixed-result notices take no arguments.
typedef int32_t(QORFLT_CALL* QORFLT_NOTIFY_INT_CALLBACK)(void);
typedef uint8_t(QORFLT_CALL* QORFLT_NOTIFY_BOOL_CALLBACK)(void);

// Function types, for loading with GetProcAddress.
typedef QORFLT_STATUS(QORFLT_CALL* PFN_FlQueryDriver)(uint8_t* flag1, uint8_t* flag2);
typedef QORFLT_STATUS(QORFLT_CALL* PFN_FlSetOpt)(uint64_t option, uint64_t value);
typedef QORFLT_STATUS(QORFLT_CALL* PFN_FlSetOptVarlen)(uint64_t option, uint32_t length,
                                                       const wchar_t* buffer);
typedef QORFLT_STATUS(QORFLT_CALL* PFN_FlStartScanner2)(uint32_t a1, uint32_t a2, uint32_t a3,
                                                        uint32_t a4, uint32_t a5, uint32_t a6,
                                                        void* context);
typedef QORFLT_STATUS(QORFLT_CALL* PFN_FlStopScanner)(void);
typedef QORFLT_STATUS(QORFLT_CALL* PFN_FlStopDriver)(void);
typedef QORFLT_STATUS(QORFLT_CALL* PFN_FlInvalidateCacheEntryOfFile)(const wchar_t* path);

// The exports. A program that only loads the library at run time may define
// QORFLT_NO_FUNCTION_DECLARATIONS to keep these names free.
#if !defined(QORFLT_NO_FUNCTION_DECLARATIONS)
// flag1: the driver is loaded and filtering; flag2: its verdict cache is available.
QORFLT_API QORFLT_STATUS QORFLT_CALL FlQueryDriver(uint8_t* flag1, uint8_t* flag2);
// The option code's upper half is zero; a callback option takes the callback's address.
QORFLT_API QORFLT_STATUS QORFLT_CALL FlSetOpt(uint64_t option, uint64_t value);
// length counts wide characters, without the terminating zero.
QORFLT_API QORFLT_STATUS QORFLT_CALL FlSetOptVarlen(uint64_t option, uint32_t length,
                                                    const wchar_t* buffer);
// Called as (1, 5, 1, 0, 6, 0, context): a2 is the number of scanner threads. The context comes
// back to every callback.
QORFLT_API QORFLT_STATUS QORFLT_CALL FlStartScanner2(uint32_t a1, uint32_t a2, uint32_t a3,
                                                     uint32_t a4, uint32_t a5, uint32_t a6,
                                                     void* context);
// No callback runs after it returns.
QORFLT_API QORFLT_STATUS QORFLT_CALL FlStopScanner(void);
QORFLT_API QORFLT_STATUS QORFLT_CALL FlStopDriver(void);
QORFLT_API QORFLT_STATUS QORFLT_CALL FlInvalidateCacheEntryOfFile(const wchar_t* path);
#endif

#ifdef __cplusplus
}
#endif

#endif  // QOR_RESIDENTSCANSVC_FILTER_QORFLT_API_H
