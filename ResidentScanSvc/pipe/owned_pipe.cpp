/*
 * Creates named pipe instances owned by this process's user and rejects any that turn out to
 * belong to someone else's pipe. The user is read from the process token and written into a
 * security descriptor, which each creation passes to Windows. The finished pipe's owner is then
 * read back and compared with that same user. OwnedPipeSecurity keeps user and descriptor between
 * creations, while IsPipeOwnedByThisProcess reads the token afresh on each call.
 */
#include "owned_pipe.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <utility>

namespace {

// The user of this process's token: what owns our instances, and what a pipe must be owned by.
// Empty when the token cannot be read.
std::vector<BYTE> ProcessUser() {
    KernelHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) return {};
    DWORD size = 0;
    // This call is expected to fail; it only reports the size needed, so its result is ignored and
    // the size is checked instead.
    GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER)) return {};
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

// The SID lies inside the same buffer, so the result is valid only while that vector lives
// unchanged, and the vector must not be empty.
PSID UserSid(const std::vector<BYTE>& token_user) {
    return reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid;
}

// Owner: the user; full access for LocalSystem and Administrators, nobody else.
PSECURITY_DESCRIPTOR MakeDescriptor(PSID user) {
    LocalMemory<wchar_t*> sid_text;
    if (!ConvertSidToStringSidW(user, sid_text.Out())) return nullptr;
    // For a process running as LocalSystem this gives "O:S-1-5-18D:P(A;;GA;;;SY)(A;;GA;;;BA)"; the
    // P keeps inherited entries out.
    const std::wstring sddl = L"O:" + std::wstring(sid_text.Get()) + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return nullptr;
    }
    return descriptor;
}

bool IsPipeOwnedBy(HANDLE pipe, PSID user) {
    PSID owner = nullptr;
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, descriptor.Out()) != ERROR_SUCCESS) {
        return false;
    }
    // The owner points into the descriptor, so it is compared before that is freed on return.
    return owner != nullptr && EqualSid(owner, user);
}

}  // namespace

DWORD OwnedPipeSecurity::Prepare() {
    if (m_descriptor.IsValid()) return 0;
    if (m_user.empty()) m_user = ProcessUser();
    if (!m_user.empty()) m_descriptor.Reset(MakeDescriptor(UserSid(m_user)));
    if (m_descriptor.IsValid()) return 0;
    const DWORD failure = GetLastError();
    // Zero means ready to callers, so a failure that left no error code still needs a non-zero
    // one.
    return failure != 0 ? failure : ERROR_INVALID_SECURITY_DESCR;
}

bool OwnedPipeSecurity::OwnsPipe(HANDLE pipe) const {
    // A valid descriptor implies that the user was read, so UserSid never sees an empty buffer
    // here.
    return m_descriptor.IsValid() && IsPipeOwnedBy(pipe, UserSid(m_user));
}

bool IsPipeOwnedByThisProcess(HANDLE pipe) {
    std::vector<BYTE> user = ProcessUser();
    return !user.empty() && IsPipeOwnedBy(pipe, UserSid(user));
}

OwnedPipeResult CreateOwnedPipeInstance(OwnedPipeSecurity& security, const wchar_t* name,
                                        const OwnedPipeSettings& settings, bool first_instance,
                                        FileHandle* instance, DWORD* error) {
    const DWORD unprepared = security.Prepare();
    if (unprepared != 0) {
        *error = unprepared;
        return OwnedPipeResult::kNotCreated;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, security.Descriptor(), FALSE};
    // With the flag, creation fails if the name already exists, so later instances must go without
    // it.
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | settings.open_flags |
                            (first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    FileHandle created(CreateNamedPipeW(
        name, open_mode, settings.pipe_mode | PIPE_REJECT_REMOTE_CLIENTS, settings.max_instances,
        settings.buffer_size, settings.buffer_size, settings.default_timeout_ms, &attributes));
    if (created.Get() == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return OwnedPipeResult::kNotCreated;
    }
    if (!security.OwnsPipe(created.Get())) {
        *error = ERROR_ACCESS_DENIED;
        // The local handle closes the instance on return, and the caller's stays untouched.
        return OwnedPipeResult::kForeign;
    }
    *error = 0;
    *instance = std::move(created);
    return OwnedPipeResult::kCreated;
}
