#pragma once
// The event-log entries of administrators' decisions over the command pipe: which request
// changed the black list or deleted a file, and who sent it.
#include <windows.h>

#include <string>
#include <vector>

// The account insert when the client's token cannot be read or named.
constexpr const wchar_t* OASVC_UNKNOWN_ACCOUNT = L"unknown";

// What is known of the client of a connected pipe before its reply is sent: its process id and
// its account's SID, read from its token while impersonating it (clients allow identification
// only). m_reverted false: the thread could not stop impersonating the client, and must serve
// no one afterwards.
struct OasvcClientCapture {
    DWORD m_process_id = 0;
    std::vector<BYTE> m_sid;
    bool m_reverted = true;
};

// How a thread stops impersonating its client: RevertToSelf, or a stand-in a test passes.
using OasvcRevertFunction = BOOL(WINAPI*)();

// Quick and local; anything that fails leaves the field empty.
OasvcClientCapture OasvcCaptureClient(HANDLE pipe, OasvcRevertFunction revert = &RevertToSelf);
// The captured account as DOMAIN\user, or "unknown". May ask a domain controller, so it comes
// after the reply.
std::wstring OasvcAccountName(const OasvcClientCapture& client);

struct OasvcDecisionEvent {
    DWORD m_id = 0;
    std::vector<std::wstring> m_inserts;
};

// The entries of a decision request (release, block, add, remove, scan-and-delete): one for each
// path it changed, whether the request as a whole succeeded or not, with the result the client
// was sent (0 or 1); none for any other request. Without their client. Paths are read in the
// ANSI code page.
std::vector<OasvcDecisionEvent> OasvcMakeDecisionEvents(const char* request,
                                                        const std::vector<std::string>& changed,
                                                        bool succeeded);
// Adds the client's process id and account, the entry's last two inserts.
void OasvcAddClient(DWORD process_id, const std::wstring& account, OasvcDecisionEvent* event);
