#pragma once
// Pipe instances that stay in this process's hands. Each instance is made with a security
// descriptor that names this process's user as owner and admits LocalSystem and Administrators
// only, and refuses remote clients. An instance made while another process holds the name joins
// that process's pipe and takes its security, so every instance is checked after creation and
// closed again when the pipe is not ours.
#include <windows.h>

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

// Creates one instance of name. Only kCreated sets *instance. *error gets the failure's code,
// ERROR_ACCESS_DENIED for a foreign pipe, 0 on success.
OwnedPipeResult CreateOwnedPipeInstance(const wchar_t* name, const OwnedPipeSettings& settings,
                                        bool first_instance, HANDLE* instance, DWORD* error);

// True when the pipe's owner is this process's user; false also when either cannot be read.
bool IsPipeOwnedByThisProcess(HANDLE pipe);
