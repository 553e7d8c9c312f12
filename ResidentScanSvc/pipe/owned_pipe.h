#pragma once
// Pipe instances that stay in this process's hands. Each instance is made with a security
// descriptor that names this process's user as owner and admits LocalSystem and Administrators
// only, and refuses remote clients. An instance made while another process holds the name joins
// that process's pipe and takes its security, so every instance is checked after creation and
// closed again when the pipe is not ours.
#include <windows.h>

#include <vector>

#include "win_handles.h"

struct OwnedPipeSettings {
    // Flags beyond PIPE_ACCESS_DUPLEX (overlapped I/O); the first-instance flag is added when
    // asked for.
    DWORD open_flags;
    // Type, read mode and wait mode; PIPE_REJECT_REMOTE_CLIENTS is always added.
    DWORD pipe_mode;
    DWORD max_instances;
    DWORD buffer_size;
    DWORD default_timeout_ms;
};

enum class OwnedPipeResult {
    kCreated,
    // No instance: the creation failed.
    kNotCreated,
    // The instance belonged to a pipe that is not ours; it was closed.
    kForeign,
};

// This process's user and the descriptor our instances are made with. The process's user does
// not change while it runs, so a server reads both once, on its first instance, and checks every
// instance against them; a read that failed is tried again on the next instance. Used by one
// thread at a time.
class OwnedPipeSecurity {
public:
    OwnedPipeSecurity() = default;

    OwnedPipeSecurity(const OwnedPipeSecurity&) = delete;
    OwnedPipeSecurity& operator=(const OwnedPipeSecurity&) = delete;

    // Reads the user and builds the descriptor unless done already. 0 when both are there, else
    // the failure's code.
    DWORD Prepare();
    // True when the pipe's owner is this process's user; false also when it cannot be read or
    // Prepare has not succeeded.
    bool OwnsPipe(HANDLE pipe) const;
    // For SECURITY_ATTRIBUTES; null until Prepare succeeds.
    PSECURITY_DESCRIPTOR Descriptor() const { return m_descriptor.Get(); }

private:
    // TOKEN_USER of the process's token.
    std::vector<BYTE> m_user;
    LocalMemory<PSECURITY_DESCRIPTOR> m_descriptor;
};

// Creates one instance of name with security, prepared first. Only kCreated sets *instance.
// *error gets the failure's code, ERROR_ACCESS_DENIED for a foreign pipe, 0 on success.
OwnedPipeResult CreateOwnedPipeInstance(OwnedPipeSecurity& security, const wchar_t* name,
                                        const OwnedPipeSettings& settings, bool first_instance,
                                        FileHandle* instance, DWORD* error);

// True when the pipe's owner is this process's user; false also when either cannot be read.
bool IsPipeOwnedByThisProcess(HANDLE pipe);
