#include "pipe_decision_events.h"

#include <memory>
#include <new>

#include "pipe_protocol.h"
#include "eventlog/svc_event_log.h"
#include "common/text_conversion.h"
#include "win_handles.h"

namespace {

// Reply codes of a request as the client saw it.
constexpr const wchar_t* RESULT_DONE = L"0";
constexpr const wchar_t* RESULT_FAILED = L"1";

// An insert in wide text; empty when the code page cannot convert it.
std::wstring WideInsert(const std::string& text) {
    std::unique_ptr<wchar_t[]> wide = AnsiToWide(text.c_str());
    return wide ? std::wstring(wide.get()) : std::wstring();
}

// Impersonates the pipe's client until Revert; tells whether the revert worked.
class Impersonation {
public:
    Impersonation(HANDLE pipe, OasvcRevertFunction revert)
        : m_revert(revert), m_active(ImpersonateNamedPipeClient(pipe) != 0) {}
    ~Impersonation() {
        if (m_active) Revert();
    }
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    bool Active() const { return m_active; }
    bool Revert() {
        if (!m_active) return true;
        m_active = false;
        return m_revert() != FALSE;
    }

private:
    const OasvcRevertFunction m_revert;
    bool m_active;
};

// The token's user SID; empty when it cannot be read.
std::vector<BYTE> SidOfToken(HANDLE token) {
    DWORD size = 0;
    // This call is expected to fail and only fills in the size needed; a size still at 0 means the
    // token could not be queried.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0 || size > 4096) return {};
    std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
    if (!GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
    if (!IsValidSid(sid)) return {};
    // The SID lies inside the local buffer, so its bytes are copied out before the buffer is
    // freed.
    const BYTE* first = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(first, first + GetLengthSid(sid));
}

}  // namespace

OasvcClientCapture OasvcCaptureClient(HANDLE pipe, OasvcRevertFunction revert) {
    OasvcClientCapture client;
    ULONG process_id = 0;
    if (GetNamedPipeClientProcessId(pipe, &process_id)) client.m_process_id = process_id;
    KernelHandle token;
    Impersonation impersonating(pipe, revert);
    // The thread's token is the client's; opened as the service, which may read it.
    const bool opened = impersonating.Active() &&
                        OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.Out());
    client.m_reverted = impersonating.Revert();
    if (!opened || !client.m_reverted) return client;
    try {
        client.m_sid = SidOfToken(token.Get());
    } catch (const std::bad_alloc&) {
        // The thread is itself again: memory running out names no account, never ends the worker.
    }
    return client;
}

std::wstring OasvcAccountName(const OasvcClientCapture& client) {
    if (client.m_sid.empty()) return OASVC_UNKNOWN_ACCOUNT;
    PSID sid = const_cast<BYTE*>(client.m_sid.data());
    // A name or domain that does not fit in 256 characters fails the lookup and is reported as the
    // unknown account.
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_length = 256;
    DWORD domain_length = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid, name, &name_length, domain, &domain_length, &use)) {
        return OASVC_UNKNOWN_ACCOUNT;
    }
    return std::wstring(domain) + L"\\" + name;
}

std::vector<OasvcDecisionEvent> OasvcMakeDecisionEvents(const char* request,
                                                        const std::vector<std::string>& changed,
                                                        bool succeeded) {
    // Before anything is converted: a refused add may carry a threat name of megabytes.
    if (changed.empty()) return {};
    const int code = ParseCommandCode(request);
    DWORD id = 0;
    switch (code) {
        case CMD_RELEASE:
            id = SVC_EVENT_RELEASED;
            break;
        case CMD_BLOCK:
            id = SVC_EVENT_BLOCKED;
            break;
        case CMD_SCAN_DELETE:
            id = SVC_EVENT_SCAN_DELETED;
            break;
        case CMD_REMOVE:
            id = SVC_EVENT_REMOVED;
            break;
        case CMD_ADD:
            id = SVC_EVENT_ADDED;
            break;
        default:
            return {};
    }
    std::wstring threat;
    if (code == CMD_ADD) {
        // Two arguments suffice, the path and the threat. "%@7%@C:\a.exe%@Eicar" gives "C:\a.exe"
        // and "Eicar", and a successful add then has the inserts path, "Eicar", "0".
        std::vector<std::string> arguments = SplitRequestArguments(request, 2);
        if (arguments.size() < 2) return {};
        threat = WideInsert(arguments[1]);
    }
    std::vector<OasvcDecisionEvent> events;
    for (const std::string& path : changed) {
        OasvcDecisionEvent event;
        event.m_id = id;
        // The path comes from the changed list, not from the request, whose short names may have
        // been expanded since.
        event.m_inserts.push_back(WideInsert(path));
        if (code == CMD_ADD) event.m_inserts.push_back(threat);
        event.m_inserts.push_back(succeeded ? RESULT_DONE : RESULT_FAILED);
        events.push_back(std::move(event));
    }
    return events;
}

void OasvcAddClient(DWORD process_id, const std::wstring& account, OasvcDecisionEvent* event) {
    event->m_inserts.push_back(std::to_wstring(process_id));
    event->m_inserts.push_back(account);
}
