#include "owned_pipe.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using HandleOwner = std::unique_ptr<void, HandleCloser>;

// The user of this process's token: what owns our instances, and what a pipe must be owned by.
// Empty when the token cannot be read.
std::vector<BYTE> ProcessUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    HandleOwner owner(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER)) return {};
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

PSID UserSid(const std::vector<BYTE>& token_user) {
    return reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid;
}

// Owner: the user; full access for LocalSystem and Administrators, nobody else.
PSECURITY_DESCRIPTOR MakeDescriptor(PSID user) {
    wchar_t* sid_text = nullptr;
    if (!ConvertSidToStringSidW(user, &sid_text)) return nullptr;
    const std::wstring sddl = L"O:" + std::wstring(sid_text) + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    LocalFree(sid_text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return nullptr;
    }
    return descriptor;
}

bool IsPipeOwnedBy(HANDLE pipe, PSID user) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const bool owned = owner != nullptr && EqualSid(owner, user);
    LocalFree(descriptor);
    return owned;
}

}  // namespace

DWORD OwnedPipeSecurity::Prepare() {
    if (m_descriptor) return 0;
    if (m_user.empty()) m_user = ProcessUser();
    if (!m_user.empty()) m_descriptor.reset(MakeDescriptor(UserSid(m_user)));
    if (m_descriptor) return 0;
    const DWORD failure = GetLastError();
    return failure != 0 ? failure : ERROR_INVALID_SECURITY_DESCR;
}

bool OwnedPipeSecurity::OwnsPipe(HANDLE pipe) const {
    return m_descriptor && IsPipeOwnedBy(pipe, UserSid(m_user));
}

bool IsPipeOwnedByThisProcess(HANDLE pipe) {
    std::vector<BYTE> user = ProcessUser();
    return !user.empty() && IsPipeOwnedBy(pipe, UserSid(user));
}

OwnedPipeResult CreateOwnedPipeInstance(OwnedPipeSecurity& security, const wchar_t* name,
                                        const OwnedPipeSettings& settings, bool first_instance,
                                        HANDLE* instance, DWORD* error) {
    const DWORD unprepared = security.Prepare();
    if (unprepared != 0) {
        *error = unprepared;
        return OwnedPipeResult::kNotCreated;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, security.Descriptor(), FALSE};
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | settings.open_flags |
                            (first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE created = CreateNamedPipeW(
        name, open_mode, settings.pipe_mode | PIPE_REJECT_REMOTE_CLIENTS, settings.max_instances,
        settings.buffer_size, settings.buffer_size, settings.default_timeout_ms, &attributes);
    if (created == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return OwnedPipeResult::kNotCreated;
    }
    if (!security.OwnsPipe(created)) {
        CloseHandle(created);
        *error = ERROR_ACCESS_DENIED;
        return OwnedPipeResult::kForeign;
    }
    *error = 0;
    *instance = created;
    return OwnedPipeResult::kCreated;
}
