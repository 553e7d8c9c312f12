#include "control_server.h"

#include <windows.h>

#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "control_pipe.h"
#include "control_protocol.h"
#include "simulated_driver.h"

namespace qor_flt {
namespace {

constexpr DWORD kPipeBufferSize = 64 * 1024;

void ServeClient(HANDLE pipe) {
    std::string line;
    if (qor_fltsim::ReadLine(pipe, &line)) {
        std::string reply;
        try {
            reply = SimulatedDriver::Get().HandleControlLine(line);
        } catch (const std::exception& error) {
            reply = qor_fltsim::EncodeErrorReply(std::string("internal failure: ") + error.what());
        }
        if (qor_fltsim::WriteAll(pipe, reply)) FlushFileBuffers(pipe);
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
}

void ListenLoop(std::wstring name) {
    for (;;) {
        HANDLE pipe = CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_DUPLEX,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            Sleep(1000);
            continue;
        }
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            CloseHandle(pipe);
            continue;
        }
        try {
            std::thread(ServeClient, pipe).detach();
        } catch (const std::exception&) {
            ServeClient(pipe);
        }
    }
}

// The detached server threads run code of this module until the process ends, so it must
// never be unloaded under them.
void PinThisModule() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&PinThisModule), &self);
}

}  // namespace

void StartControlServerOnce() {
    static std::once_flag started;
    std::call_once(started, [] {
        PinThisModule();
        std::thread(ListenLoop, qor_fltsim::ControlPipeName()).detach();
    });
}

}  // namespace qor_flt
