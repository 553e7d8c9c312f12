// Client of the simulated filter driver's control pipe: reports a file access as the driver
// would see it and reads back the verdict, and raises the drive-root, cancel and scanner-stop
// callbacks. One connection per call.
#pragma once

#include <cstdint>
#include <string>

namespace qor_fltsim {

struct ControlRequest;
struct ControlReply;

// Results of the client calls.
constexpr int kClientOk = 0;
constexpr int kClientNoDriver = -1;  // nobody serves the control pipe
constexpr int kClientIoError = -2;   // the connection broke
constexpr int kClientBadReply = -3;  // the reply could not be read
constexpr int kClientRefused = -4;   // the driver answered with an error; see LastError

struct AccessResult {
    int32_t verdict = 0;  // 0 when nothing was scanned
    bool allowed = false;
    std::string how;  // "scanned", "cached", "trusted", "too-large" or "no-scanner"
};

class FltSimClient {
public:
    // The pipe named by QORFLT_SIM_PIPE, else \\.\pipe\QorFltSim.
    FltSimClient();
    explicit FltSimClient(std::wstring pipe_name);

    // Relative paths are made absolute here; process may be empty (no accessing image).
    int ReportAccess(const std::wstring& path, uint32_t flags, const std::wstring& process,
                     AccessResult* result);
    // drive_number negative: the callback is to use the letter.
    int RaiseDriveRoot(wchar_t letter, int32_t drive_number, int32_t* result);
    int RaiseCancel(uint32_t thread_index, int32_t* result);
    int RaiseScannerStop(uint32_t flags, int32_t* result);

    // The driver's message after kClientRefused, or what went wrong otherwise.
    const std::string& LastError() const { return m_last_error; }

private:
    int Send(const ControlRequest& request, ControlReply* reply);
    // Send for the requests whose answer is one number, stored in *result on success.
    int SendForValue(const ControlRequest& request, int32_t* result);

    std::wstring m_pipe_name;
    std::string m_last_error;
};

}  // namespace qor_fltsim
