// Interface of the scanning engine SCAN.DLL, shared by the service (which loads it at run time)
// and the engine itself, so both sides agree on every signature.
//
// Calling convention: __stdcall for every function. On i686 the exports carry undecorated names,
// so GetProcAddress("ScanEngine_Initialize") works on both targets. Handles and instances are
// 32 bits wide on i686 and pointer-sized on x86_64.
#ifndef QOR_RESIDENTSCANSVC_ENGINE_SCAN_ENGINE_API_H
#define QOR_RESIDENTSCANSVC_ENGINE_SCAN_ENGINE_API_H

#include <stdint.h>
#include <wchar.h>

#if defined(_WIN32)
#define SCANENGINE_CALL __stdcall
#else
#define SCANENGINE_CALL
#endif

#if defined(SCANENGINE_BUILD_DLL)
#define SCANENGINE_API __declspec(dllexport)
#else
#define SCANENGINE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Every function returns a status: 0 success, anything else failure.
typedef uint32_t SCAN_RESULT;

#define SCAN_OK 0u
#define SCAN_E_FAILURE 0xC0000001u       // out of memory, or the engine cannot start
#define SCAN_E_BAD_FOLDER 0xC0001000u    // the engine folder is missing or not a folder
#define SCAN_E_NO_DATABASE 0xC0001001u   // no signature database in the folder
#define SCAN_E_BAD_DATABASE 0xC0001003u  // the database is unreadable or malformed
#define SCAN_E_NOT_INITIALIZED 0xC0001010u
#define SCAN_E_BAD_INSTANCE 0xC0001011u
#define SCAN_E_BAD_ARGUMENT 0xC0001012u
#define SCAN_E_UNKNOWN_OPTION 0xC0001013u
#define SCAN_E_STILL_IN_USE 0xC0001014u  // Uninitialize: other initialisations remain
#define SCAN_E_READ_FAILED 0xC0001015u   // the file could not be opened or read

// The signature database the engine reads from its folder.
#define SCAN_DATABASE_FILE_NAME L"qorscan.db"

// An engine instance. 0 is never a valid instance.
typedef uintptr_t SCAN_INSTANCE;

// Options for ScanEngine_SetIntOption.
#define SCAN_OPT_STOP 56             // 1: stop the scan running on this instance
#define SCAN_OPT_HASH_SIGNATURES 76  // 1: also match whole-file SHA-256 signatures
#define SCAN_OPT_ON_DEMAND 87        // 1: by-name scans report SCAN_STATUS_DONE / _FAILED

// Status of a scan (the status cell).
#define SCAN_STATUS_CLEAN 0u
#define SCAN_STATUS_PATTERN_MATCH 3u  // threat name set
#define SCAN_STATUS_HASH_MATCH 4u     // threat name set
#define SCAN_STATUS_DONE 5u           // on-demand: the file was found infected, threat name set
#define SCAN_STATUS_FAILED 9u         // on-demand: the file could not be read
#define SCAN_STATUS_STOPPED 10u       // stopped on request before anything was found

// Kinds of ScanEngine_ScanObject.
#define SCAN_KIND_FILE 0u        // a file by its wide path
#define SCAN_KIND_DRIVE_ROOT 1u  // "X:\": the files directly in the root folder

// Modes of ScanEngine_ScanObjectByHandle; both scan the whole file.
#define SCAN_MODE_QUICK 0u
#define SCAN_MODE_NORMAL 1u

typedef SCAN_RESULT(SCANENGINE_CALL* PFN_ScanEngine_Initialize)(const wchar_t* folder,
                                                                const wchar_t* deployment);
typedef SCAN_RESULT(SCANENGINE_CALL* PFN_ScanEngine_CreateInstance)(SCAN_INSTANCE* instance);
typedef SCAN_RESULT(SCANENGINE_CALL* PFN_ScanEngine_SetIntOption)(SCAN_INSTANCE instance,
                                                                  int32_t option, int32_t value);
typedef SCAN_RESULT(SCANENGINE_CALL* PFN_ScanEngine_ScanObjectByHandle)(
    SCAN_INSTANCE instance, void* file, const wchar_t* path, uint32_t mode, uint32_t* status,
    uint32_t* extra, const wchar_t** threat_name, uint32_t pass_on);
typedef SCAN_RESULT(SCANENGINE_CALL* PFN_ScanEngine_ScanObject)(
    SCAN_INSTANCE instance, uint32_t kind, const wchar_t* path, uint32_t one, uint32_t* status,
    uint32_t* extra, const wchar_t** threat_name, uint32_t zero, const wchar_t* path_again);
typedef SCAN_RESULT(SCANENGINE_CALL* PFN_ScanEngine_DestroyInstance)(SCAN_INSTANCE instance);
typedef SCAN_RESULT(SCANENGINE_CALL* PFN_ScanEngine_Uninitialize)(void);

// The exports. A program that only loads the engine at run time may define
// SCANENGINE_NO_FUNCTION_DECLARATIONS to keep these names free.
#if !defined(SCANENGINE_NO_FUNCTION_DECLARATIONS)
// Reference counted: every successful call needs one ScanEngine_Uninitialize. Every call reads
// the database: instances created after it scan with what it read, earlier ones keep theirs; a
// call that cannot read it fails and counts nothing. The folder ("./" is the working directory)
// holds SCAN_DATABASE_FILE_NAME; the deployment value is not used.
SCANENGINE_API SCAN_RESULT SCANENGINE_CALL ScanEngine_Initialize(const wchar_t* folder,
                                                                 const wchar_t* deployment);
SCANENGINE_API SCAN_RESULT SCANENGINE_CALL ScanEngine_CreateInstance(SCAN_INSTANCE* instance);
SCANENGINE_API SCAN_RESULT SCANENGINE_CALL ScanEngine_SetIntOption(SCAN_INSTANCE instance,
                                                                   int32_t option, int32_t value);
// Reads the open file from offset 0 without moving its file pointer. The threat name belongs to
// the instance and stays valid until its next scan; it is null when nothing was found. The extra
// result receives the offset of a pattern match, else 0.
SCANENGINE_API SCAN_RESULT SCANENGINE_CALL ScanEngine_ScanObjectByHandle(
    SCAN_INSTANCE instance, void* file, const wchar_t* path, uint32_t mode, uint32_t* status,
    uint32_t* extra, const wchar_t** threat_name, uint32_t pass_on);
SCANENGINE_API SCAN_RESULT SCANENGINE_CALL ScanEngine_ScanObject(
    SCAN_INSTANCE instance, uint32_t kind, const wchar_t* path, uint32_t one, uint32_t* status,
    uint32_t* extra, const wchar_t** threat_name, uint32_t zero, const wchar_t* path_again);
SCANENGINE_API SCAN_RESULT SCANENGINE_CALL ScanEngine_DestroyInstance(SCAN_INSTANCE instance);
// 0 once the last initialisation has been undone (the engine has shut down), else
// SCAN_E_STILL_IN_USE while initialisations remain, SCAN_E_NOT_INITIALIZED when there was none.
SCANENGINE_API SCAN_RESULT SCANENGINE_CALL ScanEngine_Uninitialize(void);
#endif

#ifdef __cplusplus
}
#endif

#endif  // QOR_RESIDENTSCANSVC_ENGINE_SCAN_ENGINE_API_H
