// What qorctl asks of the machine: the service control manager, the settings in the registry,
// the command pipe and the file system.
#include <windows.h>

#include <vector>

#include "pipe/oasvc_client_pipe.h"
#include "pipe/oasvc_pipe_names.h"
#include "qorctl.h"
#include "eventlog/svc_event_log.h"
#include "win_handles.h"

namespace {

// Bounds two retry loops in turn, each with its own start time: finding the process id, then
// opening the pipe. One send can therefore wait about twice this long.
const DWORD kRetryMs = 5000;

struct ExpectedServer {
    DWORD service_process_id;
    bool accept_standalone;
    DWORD server = 0;  // as the check read it
};

// The serving process must be the service the service control manager runs; a standalone run is
// accepted on request, and only while no service runs to own the name.
bool IsExpectedServer(HANDLE pipe, void* context) {
    ExpectedServer* expected = static_cast<ExpectedServer*>(context);
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe, &server)) return false;
    expected->server = server;
    if (expected->service_process_id != 0) return server == expected->service_process_id;
    return expected->accept_standalone;
}

// Calls use with the service opened for access: 0, or the error that kept it from being opened.
template <typename Use>
DWORD WithQorService(DWORD access, Use&& use) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    // The error is read before the handles' destructors run, since closing a handle could
    // overwrite it.
    if (!manager.IsValid()) return GetLastError();
    ServiceHandle service(OpenServiceW(manager.Get(), SVC_SERVICE_NAME, access));
    if (!service.IsValid()) return GetLastError();
    use(service.Get());
    // 0 says only that the service was opened. What happens inside use must come back through the
    // variables it captures.
    return 0;
}

bool QueryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status),
                                sizeof *status, &needed) != FALSE;
}

bool QueryServiceProcessId(unsigned long* process_id) {
    SERVICE_STATUS_PROCESS status = {};
    bool answered = false;
    const DWORD not_opened = WithQorService(
        SERVICE_QUERY_STATUS, [&](SC_HANDLE service) { answered = QueryStatus(service, &status); });
    // A service that is not installed is a definite answer: the id stays 0 from the zeroed status.
    // Other failures to open give false, which makes SendToCommandPipeAsking ask again.
    if (not_opened == ERROR_SERVICE_DOES_NOT_EXIST) answered = true;
    *process_id = status.dwProcessId;
    return answered;
}

// The program file of the service's image path (which may be quoted and carry arguments).
std::wstring ServiceProgram(SC_HANDLE service) {
    DWORD needed = 0;
    // This call has no buffer and is meant to fail; it only fills in the size needed.
    QueryServiceConfigW(service, nullptr, 0, &needed);
    if (needed == 0) return std::wstring();
    // The buffer holds the structure and the strings its pointers refer to, so the path is copied
    // out before the buffer goes.
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service, config, needed, &needed) || !config->lpBinaryPathName)
        return std::wstring();
    std::wstring image = config->lpBinaryPathName;
    if (!image.empty() && image[0] == L'"') {
        const size_t end = image.find(L'"', 1);
        // For "C:\a b\q.exe" -s the closing quote is at index 13, so 12 characters from index 1
        // give C:\a b\q.exe. Without a closing quote the result is empty.
        return end == std::wstring::npos ? std::wstring() : image.substr(1, end - 1);
    }
    return image;
}

std::string FileVersion(const std::wstring& program) {
    if (program.empty()) return std::string();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
    if (size == 0) return std::string();
    std::vector<BYTE> data(size);
    // Will point into data, so it is valid only as long as data is.
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoW(program.c_str(), 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
        info == nullptr || length < sizeof *info) {
        return std::string();
    }
    // Each DWORD packs two parts: 0x00020005 and 0x00010007 give "2.5.1". The fourth part, here 7,
    // is left out.
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info->dwFileVersionLS));
}

QorctlServiceInfo QueryService() {
    QorctlServiceInfo info;
    info.installed =
        0 == WithQorService(SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG, [&](SC_HANDLE service) {
            SERVICE_STATUS_PROCESS status = {};
            // If this fails, state and process_id keep their zeros while installed still becomes
            // true.
            if (QueryStatus(service, &status)) {
                info.state = status.dwCurrentState;
                info.process_id = status.dwProcessId;
            }
            info.version = FileVersion(ServiceProgram(service));
        });
    return info;
}

unsigned long RequestReload() {
    DWORD error = 0;
    const DWORD not_opened = WithQorService(SERVICE_PAUSE_CONTINUE, [&](SC_HANDLE service) {
        SERVICE_STATUS status = {};
        if (!ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &status)) error = GetLastError();
    });
    // An error from opening comes first, as then the control was never sent; otherwise error is 0
    // unless ControlService failed.
    return not_opened != 0 ? not_opened : error;
}

std::string LongPath(const std::string& path) {
    char buffer[MAX_PATH * 4];
    const DWORD length = GetLongPathNameA(path.c_str(), buffer, sizeof buffer);
    // A buffer that is too small makes the call return the size it needs, so a length of sizeof
    // buffer or more means no path was written.
    if (length == 0 || length >= sizeof buffer) return std::string();
    return std::string(buffer, length);
}

}  // namespace

QorctlSystem QorctlRealSystem() {
    return QorctlSystem{&SendToCommandPipe, &QueryService, &SvcReadScanSettings,
                        &RequestReload,     &LongPath,     &SvcReadPublishedState,
                        &SvcSettingRefusals};
}

int SendToCommandPipe(const std::string& request, std::string* reply, bool accept_standalone,
                      unsigned long* server_process_id) {
    return SendToCommandPipeAsking(&QueryServiceProcessId, request, reply, accept_standalone,
                                   server_process_id);
}

int SendToCommandPipeAsking(QorctlServiceProcessQuery query, const std::string& request,
                            std::string* reply, bool accept_standalone,
                            unsigned long* server_process_id) {
    if (server_process_id != nullptr) *server_process_id = 0;
    unsigned long service_process_id = 0;
    const DWORD start = GetTickCount();
    // Wine's manager fails a call now and then under many concurrent callers.
    while (!query(&service_process_id)) {
        if (GetTickCount() - start > kRetryMs) return OASVC_CLIENT_NOT_OPENED;
        Sleep(20);
    }
    return SendToCommandPipeServedBy(service_process_id, request, reply, accept_standalone,
                                     server_process_id);
}

int SendToCommandPipeServedBy(unsigned long service_process_id, const std::string& request,
                              std::string* reply, bool accept_standalone,
                              unsigned long* server_process_id) {
    if (server_process_id != nullptr) *server_process_id = 0;
    ExpectedServer expected{service_process_id, accept_standalone};
    DWORD start = GetTickCount();
    for (;;) {
        char* body = nullptr;
        uint32_t length = 0;
        int result = OasvcClientPipe::Exchange(OASVC_COMMAND_PIPE_NAME, request.c_str(),
                                               static_cast<uint32_t>(request.size() + 1), &body,
                                               &length, &IsExpectedServer, &expected);
        if (result == OASVC_CLIENT_OK) {
            reply->assign(body, length);
            delete[] body;
            if (server_process_id != nullptr) *server_process_id = expected.server;
            return result;
        }
        // Every instance busy, or the server between two instances: try again for a while.
        bool passing = result == OASVC_CLIENT_NOT_OPENED || result == OASVC_CLIENT_NO_PIPE;
        if (!passing || GetTickCount() - start > kRetryMs) return result;
        Sleep(20);
    }
}
