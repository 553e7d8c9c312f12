#pragma once
// Event-log reporting under the source QorOAScanner: the service's one-text messages, and the
// entries whose fields are insertion strings of their own.
#include <windows.h>

#include <cstddef>
#include <string>

// Names the service, its control handler registration and its event source.
constexpr const wchar_t* SVC_SERVICE_NAME = L"QorOAScanner";

// Event ids defined by msg_defs.dll for SvcReportEvent; an id other than these gives a success
// entry.
constexpr DWORD SVC_EVENT_SUCCESS = 1;
constexpr DWORD SVC_EVENT_WARNING = 0x80000002;
constexpr DWORD SVC_EVENT_ERROR = 0xC0000003;
// The engines' conditions, one text each, so that an operator alerts on an id: an engine
// faulted or was abandoned; scanning is degraded (a restart without all its engines, a restart
// that failed, the engine library not loaded); protection is back (a slot made anew, a restart
// after failures, the library loaded); the library was reloaded after engine faults.
constexpr DWORD SVC_EVENT_ENGINE_FAULT = 0xC0000140;
constexpr DWORD SVC_EVENT_ENGINES_DEGRADED = 0xC0000141;
constexpr DWORD SVC_EVENT_ENGINES_RESTORED = 0x40000142;
constexpr DWORD SVC_EVENT_ENGINE_LIBRARY_RELOADED = 0x80000143;

// Event ids with insertion strings of their own (%1, %2, ... in msg_defs.dll), in that order.
// Detections: path, threat name, verdict, accessing process.
constexpr DWORD SVC_EVENT_DETECTION = 0x80000100;
constexpr DWORD SVC_EVENT_DENIED_UNLISTED = 0x80000101;
// A file whose scan did not complete, with the reason and the verdict given.
constexpr DWORD SVC_EVENT_SCAN_FAILED = 0x80000106;
// Count.
constexpr DWORD SVC_EVENT_DETECTIONS_SUPPRESSED = 0x80000102;
constexpr DWORD SVC_EVENT_EVENTS_LOST = 0x80000103;
constexpr DWORD SVC_EVENT_WRITES_FAILED = 0x80000104;
constexpr DWORD SVC_EVENT_TEXT_EVENTS_SUPPRESSED = 0x80000105;
// Decisions over the command pipe: path(s), result, client process id, client account; an add
// has the threat name after the path.
constexpr DWORD SVC_EVENT_RELEASED = 0x40000110;
constexpr DWORD SVC_EVENT_BLOCKED = 0x40000111;
constexpr DWORD SVC_EVENT_ADDED = 0x40000112;
constexpr DWORD SVC_EVENT_REMOVED = 0x40000113;
constexpr DWORD SVC_EVENT_SCAN_DELETED = 0x40000114;
// The black list's file: entry count and archive file; archive file.
constexpr DWORD SVC_EVENT_LIST_OVERFLOW = 0x80000120;
constexpr DWORD SVC_EVENT_ARCHIVE_DELETED = 0x80000121;
// The administrator's scan settings: those in force at start (excluded folders, extensions,
// programs, largest file in MiB); a refused value (the text saying which and why); what a reload
// changed.
constexpr DWORD SVC_EVENT_SETTINGS_IN_FORCE = 0x40000130;
constexpr DWORD SVC_EVENT_SETTING_REFUSED = 0x80000131;
constexpr DWORD SVC_EVENT_SETTINGS_RELOADED = 0x40000132;
// The machine's protection, one id a level (svc_protection.h): its reasons.
constexpr DWORD SVC_EVENT_PROTECTING = 0x40000150;
constexpr DWORD SVC_EVENT_PROTECTION_STARTING = 0x40000151;
constexpr DWORD SVC_EVENT_PROTECTION_DEGRADED = 0x80000152;
constexpr DWORD SVC_EVENT_NOT_PROTECTING = 0xC0000153;

// Longest entry text in characters; longer texts are cut, not refused.
constexpr size_t SVC_EVENT_TEXT_MAX = 255;
// Longest insertion string the event log takes; a longer one is cut.
constexpr size_t SVC_EVENT_INSERT_MAX = 31839;

// Writes one entry whose single insertion string is "<message> [<last-error code>]". Safe from
// any thread. Returns the result of closing the source, 0 when the source cannot be opened (the
// entry is then lost).
BOOL SvcReportEvent(const wchar_t* message, DWORD event_id);

// The entry text for a message and a last-error code, at most SVC_EVENT_TEXT_MAX characters.
std::wstring SvcFormatEventText(const wchar_t* message, DWORD last_error);

// EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE or EVENTLOG_SUCCESS.
WORD SvcEventTypeForId(DWORD event_id);

// Writes one entry of the given type with count insertion strings, each cut to
// SVC_EVENT_INSERT_MAX. False when the source cannot be opened or the entry was not written.
bool SvcReportEventInserts(DWORD event_id, WORD type, const std::wstring* inserts, size_t count);

// As SvcReportEventInserts, but a refused entry is left to the caller to count.
bool SvcWriteEventEntry(DWORD event_id, WORD type, const std::wstring* inserts, size_t count);

// Entries that SvcReportEvent and SvcReportEventInserts could not write since the last call,
// taken. The logging thread reports them.
uint64_t SvcTakeFailedEventWrites();
