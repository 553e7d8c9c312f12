#pragma once
// The event-log entries of administrators' decisions over the command pipe: which request
// changed the black list or deleted a file, and who sent it.
#include <windows.h>

#include <string>
#include <vector>

// The account insert when the client's token cannot be read or named.
constexpr const wchar_t* OASVC_UNKNOWN_ACCOUNT = L"unknown";

struct OasvcClientIdentity {
    DWORD m_process_id = 0;
    std::wstring m_account = OASVC_UNKNOWN_ACCOUNT;
};

// The client of a connected pipe that a request was read from: its process id and its account
// as DOMAIN\user, read from its token while impersonating it (clients allow identification
// only). Anything that fails leaves the account "unknown"; the caller's thread never stays
// impersonating.
OasvcClientIdentity OasvcIdentifyClient(HANDLE pipe);

// Paths of one request joined for one insert; '|' cannot be part of a file name.
constexpr const wchar_t* OASVC_PATH_SEPARATOR = L" | ";

struct OasvcDecisionEvent {
    DWORD m_id = 0;
    std::vector<std::wstring> m_inserts;
};

// The entry of a request that succeeded, when it is a decision (release, block, add, remove,
// scan-and-delete), without its client; false for any other request. Paths are read in the
// ANSI code page.
bool OasvcMakeDecisionEvent(const char* request, OasvcDecisionEvent* event);
// Adds the client's process id and account, the entry's last two inserts.
void OasvcAddClient(const OasvcClientIdentity& client, OasvcDecisionEvent* event);
