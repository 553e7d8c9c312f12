#include "pipe_decision_events.h"

#include <limits>
#include <memory>

#include "pipe_protocol.h"
#include "svc_event_log.h"
#include "text_conversion.h"

namespace {

// Reply code of a request that succeeded, as the client saw it.
constexpr const wchar_t* RESULT_DONE = L"0";

// An insert in wide text; empty when the code page cannot convert it.
std::wstring WideInsert(const std::string& text) {
    std::unique_ptr<wchar_t[]> wide = AnsiToWide(text.c_str());
    return wide ? std::wstring(wide.get()) : std::wstring();
}

std::wstring JoinPaths(const std::vector<std::string>& paths) {
    std::wstring joined;
    for (const std::string& path : paths) {
        if (!joined.empty()) joined += OASVC_PATH_SEPARATOR;
        joined += WideInsert(path);
    }
    return joined;
}

// Reverts the thread's impersonation on every way out.
// An identification-level token opens nothing, so even a failed revert leaves the worker
// unable to act as the client.
class ImpersonationGuard {
public:
    explicit ImpersonationGuard(HANDLE pipe) : m_active(ImpersonateNamedPipeClient(pipe) != 0) {}
    ~ImpersonationGuard() {
        if (m_active) RevertToSelf();
    }
    ImpersonationGuard(const ImpersonationGuard&) = delete;
    ImpersonationGuard& operator=(const ImpersonationGuard&) = delete;
    bool Active() const { return m_active; }

private:
    bool m_active;
};

class TokenHandle {
public:
    TokenHandle() = default;
    ~TokenHandle() {
        if (m_handle) CloseHandle(m_handle);
    }
    TokenHandle(const TokenHandle&) = delete;
    TokenHandle& operator=(const TokenHandle&) = delete;
    HANDLE* Out() { return &m_handle; }
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle = nullptr;
};

// The token's user as DOMAIN\user; empty when it cannot be read or named.
std::wstring AccountOfToken(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0 || size > 4096) return std::wstring();
    std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
    if (!GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) return std::wstring();
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_length = 256;
    DWORD domain_length = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid, name, &name_length, domain, &domain_length, &use)) {
        return std::wstring();
    }
    return std::wstring(domain) + L"\\" + name;
}

}  // namespace

OasvcClientIdentity OasvcIdentifyClient(HANDLE pipe) {
    OasvcClientIdentity client;
    ULONG process_id = 0;
    if (GetNamedPipeClientProcessId(pipe, &process_id)) client.m_process_id = process_id;
    TokenHandle token;
    {
        ImpersonationGuard impersonating(pipe);
        // The thread's token is the client's; opened as the service, which may read it.
        if (!impersonating.Active() ||
            !OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.Out())) {
            return client;
        }
    }
    const std::wstring account = AccountOfToken(token.Get());
    if (!account.empty()) client.m_account = account;
    return client;
}

bool OasvcMakeDecisionEvent(const char* request, OasvcDecisionEvent* event) {
    const size_t all = std::numeric_limits<size_t>::max();
    const int code = ParseCommandCode(request);
    std::vector<std::string> arguments;
    switch (code) {
        case CMD_RELEASE:
        case CMD_BLOCK:
        case CMD_SCAN_DELETE:
            arguments = SplitRequestArguments(request, all);
            break;
        case CMD_REMOVE:
            arguments = SplitRequestArguments(request, 1);
            break;
        case CMD_ADD:
            arguments = SplitRequestArguments(request, 2);
            if (arguments.size() < 2) return false;
            break;
        default:
            return false;
    }
    if (arguments.empty()) return false;
    event->m_inserts.clear();
    if (code == CMD_ADD) {
        event->m_id = SVC_EVENT_ADDED;
        event->m_inserts = {WideInsert(arguments[0]), WideInsert(arguments[1])};
    } else {
        event->m_id = code == CMD_RELEASE       ? SVC_EVENT_RELEASED
                      : code == CMD_BLOCK       ? SVC_EVENT_BLOCKED
                      : code == CMD_SCAN_DELETE ? SVC_EVENT_SCAN_DELETED
                                                : SVC_EVENT_REMOVED;
        event->m_inserts = {JoinPaths(arguments)};
    }
    event->m_inserts.push_back(RESULT_DONE);
    return true;
}

void OasvcAddClient(const OasvcClientIdentity& client, OasvcDecisionEvent* event) {
    event->m_inserts.push_back(std::to_wstring(client.m_process_id));
    event->m_inserts.push_back(client.m_account);
}
