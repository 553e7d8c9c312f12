#pragma once
// The command words install, remove and start: the service's registration with the service
// control manager, its removal, and a start that waits until the service runs.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "svc_cipher_settings.h"

// Registers the service (own process, automatic start, local system, restarted after a failure),
// fresh random cipher settings and the event source; reports on standard output. Refuses a
// program folder that others than SYSTEM, Administrators and TrustedInstaller can change
// (SvcCheckProgramFolder), unless the environment variable below is 1: for test prefixes under
// Wine, whose folders all belong to the one Wine user. 0 installed; SVC_INSTALL_FAILED nothing
// installed; SVC_INSTALL_INCOMPLETE installed, but a later step (failure actions, cipher settings,
// event source) failed.
int SvcInstall();
constexpr int SVC_INSTALL_FAILED = 1;
constexpr int SVC_INSTALL_INCOMPLETE = 2;
constexpr const wchar_t* SVC_UNPROTECTED_FOLDER_OPTION = L"QOR_ALLOW_UNPROTECTED_PROGRAM_FOLDER";

// Restart after 5 s, 30 s and 60 s (and 60 s on for later failures), the failure count reset
// after a day; the same after a stop with an error exit code (the failure-actions flag). 0 or the
// Win32 error. The handle needs SERVICE_CHANGE_CONFIG and SERVICE_START.
DWORD SvcSetFailureActions(SC_HANDLE service);
// For the service's own start: sets them when the service has none (a package cannot), keeps
// those an administrator chose. 0 or the Win32 error.
DWORD SvcEnsureFailureActions();
// Stops and deletes the service and removes the event source; reports on standard output.
// 0; 1 when the service was not there or could not be deleted, or was still running when remove
// gave up waiting for its stop (it is then only marked for deletion, and its event source stays
// for the events it still writes).
int SvcRemove();

// The steps of remove once the service is open, for SvcRemoveService.
struct SvcRemoveSteps {
    std::function<bool()> stop;                // stops it; true once it reports stopped
    std::function<DWORD()> delete_service;     // 0, or the error of DeleteService
    std::function<int()> remove_event_source;  // as SvcRemoveEventSource
};
// Runs the steps and appends remove's messages to *out; the exit code as SvcRemove.
int SvcRemoveService(const SvcRemoveSteps& steps, std::string* out);

// Starts a service and waits until it runs: 0 running, 1 it was neither stopped nor stopping,
// -1 null name, -2 no service control manager, -3 service not opened, -4 status not read,
// -5 status not read while a stop was awaited, -6 a pending stop made no progress, -7 start
// refused, -8 status not read after the start, -10 not running when the wait ended.
int SvcStartService(const wchar_t* service_name);

// How long to sleep between status queries for a wait hint: a tenth of it, from 1 s to 10 s.
DWORD SvcStatusPollInterval(DWORD wait_hint_ms);
