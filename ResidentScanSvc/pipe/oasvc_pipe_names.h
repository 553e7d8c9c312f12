#pragma once
// The names of our two pipes, written only here: the service, qorctl and the tests include this.

// Served by the service: the suite's programs manage the black list over it.
constexpr const char* OASVC_COMMAND_PIPE_NAME = "\\\\.\\pipe\\QorAVps";
constexpr const wchar_t* OASVC_COMMAND_PIPE_WIDE_NAME = L"\\\\.\\pipe\\QorAVps";
// Served by another program of the suite; the service is its client.
constexpr const char* OASVC_NOTIFICATION_PIPE_NAME = "\\\\.\\pipe\\QorAVpszs";
