/*
 * Writes entries to the Windows event log, opening and closing the event source for each one.
 * SvcReportEvent formats a single text and derives the entry type from the id, while the insert
 * functions take both the type and the strings from the caller. Failures go into one atomic
 * counter, which SvcTakeFailedEventWrites empties; SvcWriteEventEntry leaves that counter alone.
 */
#include "svc_event_log.h"

#include <atomic>

#include "win_handles.h"

namespace {

std::atomic<uint64_t> g_failed_writes{0};

void CountFailedWrite() { g_failed_writes.fetch_add(1); }

}  // namespace

std::wstring SvcFormatEventText(const wchar_t* message, DWORD last_error) {
    std::wstring text = message ? message : L"";
    text += L" [";
    // The cast prints codes above INT_MAX as negative numbers: 0x80070005 appears as -2147024891.
    text += std::to_wstring(static_cast<int>(last_error));
    text += L"]";
    // The cut is made at the end, so a message of 255 characters or more leaves no room for the
    // code.
    if (text.size() > SVC_EVENT_TEXT_MAX) text.resize(SVC_EVENT_TEXT_MAX);
    return text;
}

WORD SvcEventTypeForId(DWORD event_id) {
    switch (event_id) {
        case SVC_EVENT_ERROR:
        case SVC_EVENT_ENGINE_FAULT:
        case SVC_EVENT_ENGINES_DEGRADED:
            return EVENTLOG_ERROR_TYPE;
        case SVC_EVENT_WARNING:
        case SVC_EVENT_ENGINE_LIBRARY_RELOADED:
            return EVENTLOG_WARNING_TYPE;
        case SVC_EVENT_ENGINES_RESTORED:
            return EVENTLOG_INFORMATION_TYPE;
        default:
            return EVENTLOG_SUCCESS;
    }
}

BOOL SvcReportEvent(const wchar_t* message, DWORD event_id) {
    EventSourceHandle source(RegisterEventSourceW(nullptr, SVC_SERVICE_NAME));
    if (!source.IsValid()) {
        CountFailedWrite();
        return 0;
    }
    const std::wstring text = SvcFormatEventText(message, GetLastError());
    const wchar_t* strings[1] = {text.c_str()};
    if (!ReportEventW(source.Get(), SvcEventTypeForId(event_id), 0, event_id, nullptr, 1, 0,
                      strings, nullptr)) {
        CountFailedWrite();
    }
    // Closed here rather than by the owner: the caller is told whether the close worked.
    return DeregisterEventSource(source.Release());
}

bool SvcWriteEventEntry(DWORD event_id, WORD type, const std::wstring* inserts, size_t count) {
    constexpr size_t MAX_INSERTS = 8;
    if (count > MAX_INSERTS) return false;
    // Owns the shortened copies until ReportEventW returns; strings that fit are passed by pointer
    // without copying.
    std::wstring cut[MAX_INSERTS];
    const wchar_t* strings[MAX_INSERTS] = {};
    for (size_t i = 0; i < count; ++i) {
        if (inserts[i].size() > SVC_EVENT_INSERT_MAX) {
            cut[i].assign(inserts[i], 0, SVC_EVENT_INSERT_MAX);
            strings[i] = cut[i].c_str();
        } else {
            strings[i] = inserts[i].c_str();
        }
    }
    const EventSourceHandle source(RegisterEventSourceW(nullptr, SVC_SERVICE_NAME));
    if (!source.IsValid()) return false;
    return ReportEventW(source.Get(), type, 0, event_id, nullptr, static_cast<WORD>(count), 0,
                        strings, nullptr) != FALSE;
}

bool SvcReportEventInserts(DWORD event_id, WORD type, const std::wstring* inserts, size_t count) {
    if (SvcWriteEventEntry(event_id, type, inserts, count)) return true;
    CountFailedWrite();
    return false;
}

// Reading and zeroing in one atomic step keeps a failure counted by another thread at that moment
// for the next call.
uint64_t SvcTakeFailedEventWrites() { return g_failed_writes.exchange(0); }
