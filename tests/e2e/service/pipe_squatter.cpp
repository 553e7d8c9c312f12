// Takes the command pipe's name before the service can: prints "squatting", serves one client by
// counting what it sends until it closes, prints "received <n> bytes" and ends, which frees the
// name. By default the pipe has room for one instance; with the word "another-owner" it has room
// for ten and names Administrators as its owner, so an instance the service makes joins it.
// Exit 1 when the name was not free: "cannot squat: <error>", or "joined the pipe of another
// owner" when the creation only joined a pipe that someone else holds.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>

#include "pipe/oasvc_pipe_names.h"

namespace {

bool OwnedByAdministrators(HANDLE pipe) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool ours = owner != nullptr && IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
    LocalFree(descriptor);
    return ours;
}

}  // namespace

int main(int argc, char** argv) {
    const bool another_owner = argc > 1 && std::strcmp(argv[1], "another-owner") == 0;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (another_owner && !ConvertStringSecurityDescriptorToSecurityDescriptorA(
                             "O:BAD:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr)) {
        std::printf("cannot make the security descriptor: %lu\n", GetLastError());
        return 1;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    HANDLE pipe = CreateNamedPipeA(OASVC_COMMAND_PIPE_NAME, PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, another_owner ? 10 : 1, 4096, 4096,
                                   0, another_owner ? &attributes : nullptr);
    LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("cannot squat: %lu\n", GetLastError());
        return 1;
    }
    if (another_owner && !OwnedByAdministrators(pipe)) {
        std::printf("joined the pipe of another owner\n");
        CloseHandle(pipe);
        return 1;
    }
    std::printf("squatting\n");
    std::fflush(stdout);
    unsigned long total = 0;
    if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
    }
    std::printf("received %lu bytes\n", total);
    CloseHandle(pipe);
    return 0;
}
