#pragma once
// Registration of the event source QorOAScanner with the message file beside the program.
#include <windows.h>

// Registry key of the event source, under HKEY_LOCAL_MACHINE.
constexpr const wchar_t* SVC_EVENT_SOURCE_KEY =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QorOAScanner";

// Registers the event source with msg_defs.dll beside the program. 0 on success, else the
// failing step: 1 own path unreadable, 2 no backslash in it, 3 the message file path does not
// fit in MAX_PATH, 4 key not created, 5 "EventMessageFile" not set, 6 "TypesSupported" not set.
// A failure leaves no key behind.
int SvcRegisterEventSource();

// As SvcRegisterEventSource, for a given program path (steps 2 to 6).
int SvcRegisterEventSourceFor(const wchar_t* program_path);

// Deletes the event source key: 0 deleted, -1 not.
int SvcRemoveEventSource();
