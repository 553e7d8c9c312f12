#include "control_server.h"

#include <windows.h>

#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "control_pipe.h"
#include "control_protocol.h"
#include "owned_pipe.h"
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
        } catch (...) {
            reply = qor_fltsim::EncodeErrorReply("internal failure");
        }
        if (qor_fltsim::WriteAll(pipe, reply)) FlushFileBuffers(pipe);
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
}

// The control pipe reports accesses and raises driver callbacks in the service's process: it
// admits LocalSystem and Administrators only, and an instance of another program's pipe of
// the same name is never served.
// Only one thread at a time makes instances: the first is made before the listening thread
// starts.
HANDLE CreateInstance(const std::wstring& name, bool first) {
    static OwnedPipeSecurity security;
    const OwnedPipeSettings settings = {0, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                        PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, 0};
    HANDLE pipe = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    CreateOwnedPipeInstance(security, name.c_str(), settings, first, &pipe, &error);
    return pipe;
}

HANDLE CreateInstanceRetrying(const std::wstring& name, bool first) {
    for (;;) {
        HANDLE pipe = CreateInstance(name, first);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        Sleep(1000);
    }
}

// The next instance is made before a connected one is handed on, so the pipe name never
// vanishes between two clients.
void ListenLoop(std::wstring name, HANDLE pending) {
    if (pending == INVALID_HANDLE_VALUE) pending = CreateInstanceRetrying(name, true);
    for (;;) {
        bool connected =
            ConnectNamedPipe(pending, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        HANDLE next = CreateInstanceRetrying(name, false);
        if (!connected) {
            CloseHandle(pending);
        } else {
            try {
                std::thread(ServeClient, pending).detach();
            } catch (const std::exception&) {
                ServeClient(pending);
            }
        }
        pending = next;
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
        // The first instance exists before the caller goes on, so a client started right
        // after finds the pipe.
        std::wstring name = qor_fltsim::ControlPipeName();
        HANDLE first = CreateInstance(name, true);
        std::thread(ListenLoop, name, first).detach();
    });
}

}  // namespace qor_flt
