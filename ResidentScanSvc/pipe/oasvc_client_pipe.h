#pragma once
// Client of the suite's notification pipe \\.\pipe\QorAVpszs: one framed request, one framed
// reply per call. Concurrent callers of one object take turns.
#include <windows.h>

#include <cstdint>

#include "common/annotated_locks.h"
#include "oasvc_pipe_names.h"

// Results of SendRequest and OasvcClientPipe::Exchange.
enum OasvcClientResult {
    OASVC_CLIENT_OK = 0,
    OASVC_CLIENT_BAD_ARGUMENT = -1,
    OASVC_CLIENT_NO_PIPE = -3,     // no instance within 1000 ms
    OASVC_CLIENT_NOT_OPENED = -4,  // busy, freed only during the wait, or mode not set
    OASVC_CLIENT_BAD_REQUEST_TEXT = -5,
    OASVC_CLIENT_BODY_NOT_SENT = -6,
    OASVC_CLIENT_NO_REPLY_LENGTH = -7,  // also: reply not convertible to wide characters
    OASVC_CLIENT_REPLY_TOO_SHORT = -8,
    OASVC_CLIENT_LENGTH_NOT_SENT = -9,  // also: reply length above 0xA00000
    OASVC_CLIENT_BAD_LENGTH = -10,      // request too long, or reply body incomplete
    // Exchange only; SendRequest reports both as OASVC_CLIENT_NOT_OPENED.
    OASVC_CLIENT_WRONG_SERVER = -11,   // the server check refused the serving process
    OASVC_CLIENT_ACCESS_DENIED = -12,  // the pipe's security refused this caller
};

// Decides, once the pipe is open and before anything is sent, whether the process serving it may
// have the request.
using OasvcServerCheck = bool (*)(HANDLE pipe, void* context);

class OasvcClientPipe {
public:
    OasvcClientPipe();
    // Deletes the lock, which InitializeLock must have initialised.
    virtual ~OasvcClientPipe();

    OasvcClientPipe(const OasvcClientPipe&) = delete;
    OasvcClientPipe& operator=(const OasvcClientPipe&) = delete;

    void InitializeLock();

    // Sends the zero-terminated request (with its terminator, in the ANSI code page) and
    // receives the reply into *reply, a new[] wide string the caller delete[]s, and its length in
    // bytes as received into *reply_length. request_length must be non-zero and is not used
    // otherwise. Returns an OasvcClientResult.
    int32_t SendRequest(const wchar_t* request, uint32_t request_length, wchar_t** reply,
                        uint32_t* reply_length);

    // One framed exchange on pipe_name with a narrow body of `length` bytes. On success *reply is
    // a new[] buffer of *reply_length bytes plus a zero byte. The server may identify the caller
    // but never act as it. With a check, nothing is sent unless it accepts the server. Returns an
    // OasvcClientResult.
    static int32_t Exchange(const char* pipe_name, const char* body, uint32_t length, char** reply,
                            uint32_t* reply_length, OasvcServerCheck check = nullptr,
                            void* check_context = nullptr);

private:
    // Callers take turns; it guards no field.
    CriticalSection m_lock;
    bool m_reserved;  // part of the object's layout; unused
};
