#include "owned_pipe.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
template <typename T>
using LocalMemory = std::unique_ptr<T, LocalFreer>;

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

PSID UserSid(std::vector<BYTE>& token_user) {
    return reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid;
}

// Owner: this process's user; full access for LocalSystem and Administrators, nobody else.
LocalMemory<void> MakeDescriptor() {
    std::vector<BYTE> user = ProcessUser();
    if (user.empty()) return nullptr;
    wchar_t* sid_text = nullptr;
    if (!ConvertSidToStringSidW(UserSid(user), &sid_text)) return nullptr;
    LocalMemory<wchar_t> sid_owner(sid_text);
    const std::wstring sddl = L"O:" + std::wstring(sid_text) + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return nullptr;
    }
    return LocalMemory<void>(descriptor);
}

}  // namespace

bool IsPipeOwnedByThisProcess(HANDLE pipe) {
    std::vector<BYTE> user = ProcessUser();
    if (user.empty()) return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    LocalMemory<void> descriptor_owner(descriptor);
    return owner != nullptr && EqualSid(owner, UserSid(user));
}

OwnedPipeResult CreateOwnedPipeInstance(const wchar_t* name, const OwnedPipeSettings& settings,
                                        bool first_instance, HANDLE* instance, DWORD* error) {
    LocalMemory<void> descriptor = MakeDescriptor();
    if (!descriptor) {
        const DWORD failure = GetLastError();
        *error = failure != 0 ? failure : ERROR_INVALID_SECURITY_DESCR;
        return OwnedPipeResult::kNotCreated;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor.get(), FALSE};
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | settings.open_flags |
                            (first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE created = CreateNamedPipeW(
        name, open_mode, settings.pipe_mode | PIPE_REJECT_REMOTE_CLIENTS, settings.max_instances,
        settings.buffer_size, settings.buffer_size, settings.default_timeout_ms, &attributes);
    if (created == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return OwnedPipeResult::kNotCreated;
    }
    if (!IsPipeOwnedByThisProcess(created)) {
        CloseHandle(created);
        *error = ERROR_ACCESS_DENIED;
        return OwnedPipeResult::kForeign;
    }
    *error = 0;
    *instance = created;
    return OwnedPipeResult::kCreated;
}
