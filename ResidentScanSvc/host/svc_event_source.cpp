/*
 * Writes and deletes the registry key that tells the event log which message file and entry types
 * belong to the service's source. SvcRegisterEventSource finds the program's own path and hands it
 * to SvcRegisterEventSourceFor, which derives the DLL path and writes both values. When a step
 * fails, both try to delete the key, so that no half-written source remains.
 */
#include "svc_event_source.h"

#include <cwchar>
#include <string>

#include "eventlog/svc_event_log.h"
#include "win_handles.h"

namespace {

constexpr const wchar_t* MESSAGE_FILE_NAME = L"\\msg_defs.dll";
constexpr DWORD TYPES_SUPPORTED =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

int WriteEventSourceKey(const wchar_t* message_file) {
    RegistryKey key;
    if (RegCreateKeyW(HKEY_LOCAL_MACHINE, SVC_EVENT_SOURCE_KEY, key.Out()) != ERROR_SUCCESS) {
        return 4;
    }
    // The size is in bytes and includes the terminating null, as string data in the registry
    // requires: a 20-character path gives 42.
    const DWORD path_bytes = static_cast<DWORD>((wcslen(message_file) + 1) * sizeof(wchar_t));
    if (RegSetValueExW(key.Get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                       reinterpret_cast<const BYTE*>(message_file), path_bytes) != ERROR_SUCCESS) {
        return 5;
    }
    const DWORD types = TYPES_SUPPORTED;
    if (RegSetValueExW(key.Get(), L"TypesSupported", 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&types), sizeof(types)) != ERROR_SUCCESS) {
        return 6;
    }
    return 0;
}

int RegisterFrom(const wchar_t* program_path) {
    const wchar_t* last_slash = wcsrchr(program_path, L'\\');
    if (last_slash == nullptr) return 2;
    const size_t folder_length = static_cast<size_t>(last_slash - program_path);
    // The folder length excludes the backslash, which MESSAGE_FILE_NAME brings, and the 1 is the
    // null: with its 13 characters, 246 still fits and 247 does not.
    if (folder_length + wcslen(MESSAGE_FILE_NAME) + 1 > MAX_PATH) return 3;
    std::wstring message_file(program_path, folder_length);
    message_file += MESSAGE_FILE_NAME;
    return WriteEventSourceKey(message_file.c_str());
}

}  // namespace

int SvcRegisterEventSourceFor(const wchar_t* program_path) {
    const int result = RegisterFrom(program_path);
    if (result != 0) SvcRemoveEventSource();
    return result;
}

int SvcRegisterEventSource() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        SvcRemoveEventSource();
        return 1;
    }
    return SvcRegisterEventSourceFor(path);
}

int SvcRemoveEventSource() {
    return RegDeleteKeyW(HKEY_LOCAL_MACHINE, SVC_EVENT_SOURCE_KEY) == ERROR_SUCCESS ? 0 : -1;
}
