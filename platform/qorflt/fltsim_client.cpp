/*
 * Turns each client call into one request line on a named pipe and the reply into a status code.
 * The public methods fill a ControlRequest and hand it to Send, which connects, writes, reads one
 * line and parses it, so no connection outlives its call. Send clears m_last_error first and sets
 * it on every failure; checks that fail before Send set it themselves. Results are written to the
 * caller's pointer only with kClientOk.
 */
#include "fltsim_client.h"

#include <windows.h>

#include <utility>

#include "control_pipe.h"
#include "control_protocol.h"
#include "win_handles.h"

namespace qor_fltsim {
namespace {

constexpr DWORD kBusyWaitMilliseconds = 5000;
// At most five rounds of 5 seconds, so a call gives up on a busy pipe after about 25 seconds.
constexpr int kConnectAttempts = 5;

// All instances can be busy for a moment while the server creates the next one.
FileHandle Connect(const std::wstring& name) {
    // A successful wait reserves nothing: another client may take the free instance first, so the
    // open is tried again. Errors other than a busy pipe end the loop at once.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        FileHandle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
        if (pipe.Get() != INVALID_HANDLE_VALUE) return pipe;
        if (GetLastError() != ERROR_PIPE_BUSY) return FileHandle();
        WaitNamedPipeW(name.c_str(), kBusyWaitMilliseconds);
    }
    return FileHandle();
}

// The first call returns the size with the terminating null, the second the length without it: a
// path of 4 characters gives 5, then 4. A second result that does not fit, as after a change of
// the current directory, counts as failure.
bool AbsolutePath(const std::wstring& path, std::wstring* absolute) {
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) return false;
    absolute->resize(length);
    length = GetFullPathNameW(path.c_str(), length, &(*absolute)[0], nullptr);
    if (length == 0 || length >= absolute->size()) return false;
    absolute->resize(length);
    return true;
}

}  // namespace

FltSimClient::FltSimClient() : m_pipe_name(ControlPipeName()) {}

FltSimClient::FltSimClient(std::wstring pipe_name) : m_pipe_name(std::move(pipe_name)) {}

int FltSimClient::SendForValue(const ControlRequest& request, int32_t* result) {
    ControlReply reply;
    int status = Send(request, &reply);
    if (status == kClientOk) *result = reply.value;
    return status;
}

int FltSimClient::Send(const ControlRequest& request, ControlReply* reply) {
    m_last_error.clear();
    const FileHandle pipe = Connect(m_pipe_name);
    if (pipe.Get() == INVALID_HANDLE_VALUE) {
        m_last_error = "the simulated driver is not running (no control pipe)";
        return kClientNoDriver;
    }
    std::string line;
    if (!WriteAll(pipe.Get(), EncodeRequest(request)) || !ReadLine(pipe.Get(), &line)) {
        m_last_error = "the control pipe connection broke";
        return kClientIoError;
    }
    if (!ParseReply(line, request.kind, reply)) {
        m_last_error = "unreadable reply from the simulated driver";
        return kClientBadReply;
    }
    if (!reply->ok) {
        m_last_error = reply->error;
        return kClientRefused;
    }
    return kClientOk;
}

int FltSimClient::ReportAccess(const std::wstring& path, uint32_t flags,
                               const std::wstring& process, AccessResult* result) {
    std::wstring absolute_path, absolute_process;
    ControlRequest request;
    request.kind = RequestKind::kAccess;
    request.flags = flags;
    // Made absolute on this side because the driver's process may have another current directory.
    // An empty process stays empty, which makes the driver skip its trusted check.
    if (!AbsolutePath(path, &absolute_path) || !WideToUtf8(absolute_path, &request.path) ||
        (!process.empty() && (!AbsolutePath(process, &absolute_process) ||
                              !WideToUtf8(absolute_process, &request.process)))) {
        m_last_error = "unusable path";
        return kClientRefused;
    }
    ControlReply reply;
    int status = Send(request, &reply);
    if (status != kClientOk) return status;
    result->verdict = reply.value;
    result->allowed = reply.allowed;
    result->how = reply.how;
    return kClientOk;
}

int FltSimClient::RaiseDriveRoot(wchar_t letter, int32_t drive_number, int32_t* result) {
    ControlRequest request;
    request.kind = RequestKind::kDriveRoot;
    // Within this range the character fits one byte, so the cast below loses nothing. Digits and
    // signs pass too; the callback judges them.
    if (letter < 0x21 || letter > 0x7E) {
        m_last_error = "the drive letter must be a printable ASCII character";
        return kClientRefused;
    }
    request.drive_letter = std::string(1, static_cast<char>(letter));
    request.drive_number = drive_number;
    return SendForValue(request, result);
}

int FltSimClient::RaiseCancel(uint32_t thread_index, int32_t* result) {
    ControlRequest request;
    request.kind = RequestKind::kCancel;
    request.thread_index = thread_index;
    return SendForValue(request, result);
}

int FltSimClient::RaiseScannerStop(uint32_t flags, int32_t* result) {
    ControlRequest request;
    request.kind = RequestKind::kScannerStop;
    request.flags = flags;
    return SendForValue(request, result);
}

}  // namespace qor_fltsim
