#include "control_server.h"

#include <windows.h>

#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "control_pipe.h"
#include "control_protocol.h"
#include "pipe/owned_pipe.h"
#include "simulated_driver.h"
#include "win_handles.h"

namespace qor_flt {
namespace {

constexpr DWORD kPipeBufferSize = 64 * 1024;

// Takes over the connected instance.
void ServeClient(HANDLE connected) {
    const FileHandle pipe(connected);
    std::string line;
    if (qor_fltsim::ReadLine(pipe.Get(), &line)) {
        std::string reply;
        try {
            reply = SimulatedDriver::Get().HandleControlLine(line);
        } catch (const std::exception& error) {
            reply = qor_fltsim::EncodeErrorReply(std::string("internal failure: ") + error.what());
        } catch (...) {
            reply = qor_fltsim::EncodeErrorReply("internal failure");
        }
        if (qor_fltsim::WriteAll(pipe.Get(), reply)) FlushFileBuffers(pipe.Get());
    }
    DisconnectNamedPipe(pipe.Get());
}

// The control pipe reports accesses and raises driver callbacks in the service's process: it
// admits LocalSystem and Administrators only, and an instance of another program's pipe of
// the same name is never served.
// Only one thread at a time makes instances: the first is made before the listening thread
// starts.
FileHandle CreateInstance(const std::wstring& name, bool first) {
    static OwnedPipeSecurity security;
    const OwnedPipeSettings settings = {0, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                        PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, 0};
    FileHandle pipe;
    DWORD error = 0;
    CreateOwnedPipeInstance(security, name.c_str(), settings, first, &pipe, &error);
    return pipe;
}

FileHandle CreateInstanceRetrying(const std::wstring& name, bool first) {
    for (;;) {
        FileHandle pipe = CreateInstance(name, first);
        if (pipe.Get() != INVALID_HANDLE_VALUE) return pipe;
        Sleep(1000);
    }
}

// The next instance is made before a connected one is handed on, so the pipe name never
// vanishes between two clients.
// Takes over the first instance.
void ListenLoop(std::wstring name, HANDLE first) {
    FileHandle pending(first);
    if (pending.Get() == INVALID_HANDLE_VALUE) pending = CreateInstanceRetrying(name, true);
    for (;;) {
        bool connected =
            ConnectNamedPipe(pending.Get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        FileHandle next = CreateInstanceRetrying(name, false);
        if (connected) {
            // Raw across the thread's start, so a start that fails cannot have closed it.
            const HANDLE client = pending.Release();
            try {
                std::thread(ServeClient, client).detach();
            } catch (const std::exception&) {
                ServeClient(client);
            }
        }
        // An instance that did not connect is closed here.
        pending = std::move(next);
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
        HANDLE first = CreateInstance(name, true).Release();
        std::thread(ListenLoop, name, first).detach();
    });
}

}  // namespace qor_flt
