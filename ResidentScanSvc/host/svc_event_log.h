#pragma once
// Event-log reporting under the source QorOAScanner, and the source's registration.
#include <windows.h>

#include <string>

// Names the service, its control handler registration and its event source.
constexpr const wchar_t* SVC_SERVICE_NAME = L"QorOAScanner";

// Event ids defined by msg_defs.dll; any id other than the last two gives a success entry.
constexpr DWORD SVC_EVENT_SUCCESS = 1;
constexpr DWORD SVC_EVENT_WARNING = 0x80000002;
constexpr DWORD SVC_EVENT_ERROR = 0xC0000003;

// Longest entry text in characters; longer texts are cut, not refused.
constexpr size_t SVC_EVENT_TEXT_MAX = 255;

// Registry key of the event source, under HKEY_LOCAL_MACHINE.
constexpr const wchar_t* SVC_EVENT_SOURCE_KEY =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QorOAScanner";

// Writes one entry whose single insertion string is "<message> [<last-error code>]". Safe from
// any thread. Returns the result of closing the source, 0 when the source cannot be opened (the
// entry is then lost).
BOOL SvcReportEvent(const wchar_t* message, DWORD event_id);

// The entry text for a message and a last-error code, at most SVC_EVENT_TEXT_MAX characters.
std::wstring SvcFormatEventText(const wchar_t* message, DWORD last_error);

// EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE or EVENTLOG_SUCCESS.
WORD SvcEventTypeForId(DWORD event_id);

// Registers the event source with msg_defs.dll beside the program. 0 on success, else the
// failing step: 1 own path unreadable, 2 no backslash in it, 3 the message file path does not
// fit in MAX_PATH, 4 key not created, 5 "EventMessageFile" not set, 6 "TypesSupported" not set.
// A failure leaves no key behind.
int SvcRegisterEventSource();

// As SvcRegisterEventSource, for a given program path (steps 2 to 6).
int SvcRegisterEventSourceFor(const wchar_t* program_path);

// Deletes the event source key: 0 deleted, -1 not.
int SvcRemoveEventSource();
