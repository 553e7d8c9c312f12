#include "oasvc_client_pipe.h"

#include <cstring>
#include <cwchar>
#include <memory>

#include "pipe_frame.h"
#include "pipe_handle_stream.h"
#include "common/text_conversion.h"
#include "win_handles.h"

namespace {

const DWORD kWaitForInstanceMs = 1000;

int32_t MapWriteResult(FrameResult result) {
    switch (result) {
        case FrameResult::kOk:
            return OASVC_CLIENT_OK;
        case FrameResult::kLengthNotWritten:
            return OASVC_CLIENT_LENGTH_NOT_SENT;
        default:
            return OASVC_CLIENT_BODY_NOT_SENT;
    }
}

int32_t MapReadResult(FrameResult result) {
    switch (result) {
        case FrameResult::kOk:
            return OASVC_CLIENT_OK;
        case FrameResult::kLengthNotRead:
            return OASVC_CLIENT_NO_REPLY_LENGTH;
        case FrameResult::kLengthTooSmall:
            return OASVC_CLIENT_REPLY_TOO_SHORT;
        case FrameResult::kLengthTooLarge:
            return OASVC_CLIENT_LENGTH_NOT_SENT;
        default:
            return OASVC_CLIENT_BAD_LENGTH;
    }
}

}  // namespace

OasvcClientPipe::OasvcClientPipe() : m_reserved(false) {}

OasvcClientPipe::~OasvcClientPipe() { m_lock.Delete(); }

void OasvcClientPipe::InitializeLock() { m_lock.Initialize(); }

int32_t OasvcClientPipe::SendRequest(const wchar_t* request, uint32_t request_length,
                                     wchar_t** reply, uint32_t* reply_length) {
    if (request == nullptr || reply == nullptr || reply_length == nullptr || request_length == 0) {
        return OASVC_CLIENT_BAD_ARGUMENT;
    }
    // A cheap bound in characters, terminator included, before the lock is taken. The converted
    // text can have a different size in bytes, so Exchange checks the length again.
    size_t characters = std::wcslen(request) + 1;
    if (characters > PIPE_FRAME_MAX_LENGTH) return OASVC_CLIENT_BAD_LENGTH;

    CriticalSectionGuard guard(&m_lock);
    AnsiText body;
    if (!WideToAnsi(request, &body)) return OASVC_CLIENT_BAD_REQUEST_TEXT;
    // The terminator travels with the text: "abc" is sent as 4 bytes, an empty request as 1, the
    // smallest length Exchange accepts.
    const uint32_t body_size = static_cast<uint32_t>(std::strlen(body.get()) + 1);
    char* narrow_reply = nullptr;
    uint32_t narrow_length = 0;
    int32_t result = Exchange(OASVC_NOTIFICATION_PIPE_NAME, body.get(), body_size, &narrow_reply,
                              &narrow_length);
    if (result == OASVC_CLIENT_ACCESS_DENIED) return OASVC_CLIENT_NOT_OPENED;
    if (result != OASVC_CLIENT_OK) return result;
    // Owned from here on, so the narrow buffer is also freed when the conversion fails; the
    // caller's outputs are then still untouched.
    std::unique_ptr<char[]> received(narrow_reply);
    std::unique_ptr<wchar_t[]> wide = AnsiToWide(received.get());
    if (wide == nullptr) return OASVC_CLIENT_NO_REPLY_LENGTH;
    *reply = wide.release();
    *reply_length = narrow_length;
    return OASVC_CLIENT_OK;
}

int32_t OasvcClientPipe::Exchange(const char* pipe_name, const char* body, uint32_t length,
                                  char** reply, uint32_t* reply_length, OasvcServerCheck check,
                                  void* check_context) {
    if (pipe_name == nullptr || body == nullptr || reply == nullptr || reply_length == nullptr) {
        return OASVC_CLIENT_BAD_ARGUMENT;
    }
    if (length < 1 || length > PIPE_FRAME_MAX_LENGTH) return OASVC_CLIENT_BAD_LENGTH;
    // Whoever serves the name, perhaps not the service, must not act with our rights.
    FileHandle pipe(CreateFileA(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!pipe.IsValid()) {
        // A busy pipe skips the wait and returns not-opened at once. After other errors the wait
        // decides: no-pipe if it fails, not-opened if an instance turns up.
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) return OASVC_CLIENT_ACCESS_DENIED;
        // The open is not repeated: a busy pipe, or one that frees up during the wait, fails.
        if (error != ERROR_PIPE_BUSY && !WaitNamedPipeA(pipe_name, kWaitForInstanceMs)) {
            return OASVC_CLIENT_NO_PIPE;
        }
        return OASVC_CLIENT_NOT_OPENED;
    }
    if (check != nullptr && !check(pipe.Get(), check_context)) return OASVC_CLIENT_WRONG_SERVER;
    // A client handle starts in byte-read mode even on a message-type pipe, so the mode is set on
    // each new connection.
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe.Get(), &mode, nullptr, nullptr)) {
        return OASVC_CLIENT_NOT_OPENED;
    }
    SyncPipeStream stream(pipe.Get());
    int32_t result = MapWriteResult(WritePipeFrame(stream, body, length));
    if (result != OASVC_CLIENT_OK) return result;
    return MapReadResult(ReadPipeFrame(stream, reply, reply_length));
}
