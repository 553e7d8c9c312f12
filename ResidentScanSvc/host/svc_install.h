#pragma once
// The command words install, remove and start: the service's registration with the service
// control manager, its removal, and a start that waits until the service runs.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "svc_cipher_settings.h"

// Registers the service (own process, automatic start, local system), fresh random cipher
// settings and the event source; reports on standard output.
void SvcInstall();
// Stops and deletes the service and removes the event source; reports on standard output.
// 0, or 1 when the service was still running when remove gave up waiting for its stop (it is
// then only marked for deletion, and its event source stays for the events it still writes).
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
