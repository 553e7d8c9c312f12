#include "oasvc_server_pipe.h"

#include <process.h>
#include <sddl.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "mini_driver_interface.h"
#include "pipe_commands.h"
#include "pipe_handle_stream.h"
#include "pipe_protocol.h"

namespace {

const char kCommandPipeName[] = "\\\\.\\pipe\\QorAVps";
const DWORD kPipeBufferSize = 4096;
const DWORD kPipeDefaultTimeoutMs = 5000;
// Full access for LocalSystem and Administrators only; nobody else may open the pipe.
const char kPipeSecurity[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// How often the server thread looks again for a free instance when no worker reports one.
const DWORD kInstanceRetryMs = 1000;

bool IsValid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

void Trace(const char* format, long value) {
    std::printf(format, value);
    std::fflush(stdout);
}

class Event {
public:
    explicit Event(bool manual_reset)
        : m_event(CreateEventW(nullptr, manual_reset, FALSE, nullptr)) {}
    ~Event() {
        if (m_event != nullptr) CloseHandle(m_event);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return m_event; }

private:
    HANDLE m_event;
};

class MiniDriverCommands : public OasvcFilterCommands {
public:
    explicit MiniDriverCommands(MiniDriverInterface* filter) : m_filter(filter) {}
    int32_t InvalidateCacheEntry(const char* path) override {
        return m_filter->InvalidateCacheEntry(path);
    }
    int32_t ScanAndDeleteFile(const char* path) override {
        return m_filter->ScanAndDeleteFile(path);
    }

private:
    MiniDriverInterface* m_filter;
};

}  // namespace

// Shared by the server object and its threads; the last holder frees it, so no thread waits on
// a lock or an event that is already gone.
struct OasvcPipeServerState {
    std::mutex lock;
    std::condition_variable idle;
    int busy_workers = 0;
    bool server_thread_active = false;
    DWORD server_thread_id = 0;
    bool stop_requested = false;
    Event stop_event{true};
    // Wakes the server thread once per freed worker while it waits for an instance.
    Event worker_freed{false};
};

struct OasvcHandOver {
    HANDLE connection;
    OasvcPipeWorker* worker;
    std::shared_ptr<OasvcPipeServerState> state;
};

OasvcServerPipe::OasvcServerPipe()
    : m_running(false),
      m_instance(nullptr),
      m_workers(),
      m_black_list(nullptr),
      m_filter(nullptr),
      m_state(std::make_shared<OasvcPipeServerState>()),
      m_first_instance_made(false),
      m_client_timeout_ms(OASVC_DEFAULT_CLIENT_TIMEOUT_MS) {}

OasvcServerPipe::~OasvcServerPipe() {
    Stop();
    if (IsValid(m_instance)) CloseHandle(m_instance);
    for (OasvcPipeWorker* worker : m_workers) delete worker;
}

void OasvcServerPipe::SetBlackList(BlackListManager* black_list) { m_black_list = black_list; }

void OasvcServerPipe::SetMiniDriverInterface(MiniDriverInterface* filter) { m_filter = filter; }

void OasvcServerPipe::SetClientTimeout(DWORD timeout_ms) { m_client_timeout_ms = timeout_ms; }

unsigned __stdcall OasvcServerPipe::ServerThreadProc(void* argument) {
    if (argument == nullptr) return 1;
    OasvcServerPipe* server = static_cast<OasvcServerPipe*>(argument);
    std::shared_ptr<OasvcPipeServerState> state = server->m_state;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->server_thread_active = true;
        state->server_thread_id = GetCurrentThreadId();
        // A Stop that came before this thread ran still counts.
        server->m_running = !state->stop_requested;
    }
    while (server->m_running) {
        long created = server->CreatePipeInstance();
        Trace("Creating pipe: %ld\n", created);
        if (created != 0) {
            if (server->WaitForFreeInstance()) continue;
            break;
        }
        int connected = server->WaitForClient();
        Trace("Waiting for connections: %d\n", connected);
        if (connected == 0) {
            server->ClosePipeInstance();
            continue;
        }
        long handed_over = server->HandOverClient();
        Trace("Serving client: %ld\n", handed_over);
        if (handed_over != 0) server->ClosePipeInstance();
    }
    server->Stop();
    if (IsValid(server->m_instance)) server->ClosePipeInstance();
    std::lock_guard<std::mutex> guard(state->lock);
    state->server_thread_active = false;
    state->idle.notify_all();
    return 0;
}

int OasvcServerPipe::StartServerThread() {
    {
        // Counted from now, so a Stop before the thread runs still waits for it.
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->server_thread_active = true;
        m_state->server_thread_id = 0;
    }
    uintptr_t thread = _beginthreadex(nullptr, 0, &ServerThreadProc, this, 0, nullptr);
    if (thread == 0) {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->server_thread_active = false;
        m_state->idle.notify_all();
        return -1;
    }
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return 0;
}

void OasvcServerPipe::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_running = false;
        // The server thread only leaves its loop; waking and waiting is for an outside Stop.
        if (m_state->server_thread_active && m_state->server_thread_id == GetCurrentThreadId()) {
            return;
        }
        // Under the lock, so a server thread that starts now cannot set the flag again.
        m_state->stop_requested = true;
    }
    SetEvent(m_state->stop_event.get());
    WaitUntilIdle();
}

void OasvcServerPipe::WaitUntilIdle() {
    std::unique_lock<std::mutex> guard(m_state->lock);
    m_state->idle.wait(
        guard, [this] { return m_state->busy_workers == 0 && !m_state->server_thread_active; });
}

bool OasvcServerPipe::WaitForFreeInstance() {
    {
        // Creation failing with no worker busy is not a passing shortage.
        std::lock_guard<std::mutex> guard(m_state->lock);
        if (m_state->busy_workers == 0) return false;
    }
    HANDLE waits[2] = {m_state->worker_freed.get(), m_state->stop_event.get()};
    WaitForMultipleObjects(2, waits, FALSE, kInstanceRetryMs);
    return m_running;
}

int OasvcServerPipe::CreatePipeInstance() {
    if (IsValid(m_instance)) return -1;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kPipeSecurity, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return -2;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    // Holding the first instance keeps another process from squatting the name before us.
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                      (m_first_instance_made ? 0 : FILE_FLAG_FIRST_PIPE_INSTANCE);
    HANDLE instance = CreateNamedPipeA(
        kCommandPipeName, open_mode,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        kWorkerSlots, kPipeBufferSize, kPipeBufferSize, kPipeDefaultTimeoutMs, &attributes);
    LocalFree(descriptor);
    if (!IsValid(instance)) return -2;
    m_first_instance_made = true;
    m_instance = instance;
    return 0;
}

int OasvcServerPipe::WaitForClient() {
    if (!IsValid(m_instance)) return 0;
    Event connected(true);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = connected.get();
    if (ConnectNamedPipe(m_instance, &overlapped)) return 1;
    DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return 1;
    if (error != ERROR_IO_PENDING) return 0;
    DWORD done = 0;
    bool completed = WaitForOverlapped(m_instance, &overlapped, m_state->stop_event.get(), INFINITE,
                                       &done, &error);
    return completed && error == 0 ? 1 : 0;
}

int OasvcServerPipe::ClosePipeInstance() {
    if (!IsValid(m_instance)) return -1;
    HANDLE instance = m_instance;
    m_instance = nullptr;
    return CloseHandle(instance) ? 0 : -2;
}

int OasvcServerPipe::HandOverClient() {
    if (!IsValid(m_instance)) return -1;
    OasvcPipeWorker* worker = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        for (OasvcPipeWorker*& slot : m_workers) {
            if (slot == nullptr) slot = new OasvcPipeWorker();
            if (!slot->m_busy) {
                worker = slot;
                break;
            }
        }
        if (worker == nullptr) return -3;
        worker->m_busy = true;
        ++m_state->busy_workers;
    }
    worker->m_black_list = m_black_list;
    worker->m_filter = m_filter;
    worker->m_stop_event = m_state->stop_event.get();
    worker->m_timeout_ms = m_client_timeout_ms;
    OasvcHandOver* hand_over = new OasvcHandOver{m_instance, worker, m_state};
    uintptr_t thread =
        _beginthreadex(nullptr, 0, &OasvcPipeWorker::WorkerThreadProc, hand_over, 0, nullptr);
    if (thread == 0) {
        delete hand_over;
        std::lock_guard<std::mutex> guard(m_state->lock);
        worker->m_busy = false;
        --m_state->busy_workers;
        m_state->idle.notify_all();
        return -2;
    }
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    m_instance = nullptr;
    return 0;
}

OasvcPipeWorker::OasvcPipeWorker()
    : m_busy(false),
      m_connection(nullptr),
      m_black_list(nullptr),
      m_filter(nullptr),
      m_stop_event(nullptr),
      m_timeout_ms(OASVC_DEFAULT_CLIENT_TIMEOUT_MS) {}

unsigned __stdcall OasvcPipeWorker::WorkerThreadProc(void* argument) {
    if (argument == nullptr) return 1;
    OasvcHandOver* hand_over = static_cast<OasvcHandOver*>(argument);
    OasvcPipeWorker* worker = hand_over->worker;
    HANDLE connection = hand_over->connection;
    std::shared_ptr<OasvcPipeServerState> state = std::move(hand_over->state);
    delete hand_over;
    unsigned exit_code = worker == nullptr ? 3 : !IsValid(connection) ? 4 : 0;
    if (exit_code == 0) {
        worker->m_connection = connection;
        worker->ServeConnection();
    }
    // The last touch of the worker: once idle, the server may reuse or free it.
    std::lock_guard<std::mutex> guard(state->lock);
    if (worker != nullptr) worker->m_busy = false;
    --state->busy_workers;
    SetEvent(state->worker_freed.get());
    state->idle.notify_all();
    return exit_code;
}

void OasvcPipeWorker::ServeConnection() {
    DeadlinePipeStream stream(m_connection, m_stop_event);
    stream.StartDeadline(m_timeout_ms);
    char* request = nullptr;
    uint32_t request_length = 0;
    if (ReadPipeFrame(stream, &request, &request_length) == FrameResult::kOk) {
        char* reply = nullptr;
        uint32_t reply_length = 0;
        int dispatched = DispatchRequest(request, &reply, &reply_length);
        delete[] request;
        // The client gets the same time again to take its reply.
        stream.StartDeadline(m_timeout_ms);
        if (dispatched == 0) {
            WritePipeFrame(stream, reply, reply_length);
        } else {
            WritePipeFrame(stream, REPLY_FAILED, 3);
        }
        delete[] reply;
    }
    stream.Flush();
    DisconnectNamedPipe(m_connection);
    CloseHandle(m_connection);
    m_connection = nullptr;
}

int OasvcPipeWorker::DispatchRequest(const char* text, char** reply, uint32_t* reply_length) {
    MiniDriverCommands filter(m_filter);
    OasvcCommandHandler handler(m_black_list, m_filter != nullptr ? &filter : nullptr);
    return handler.DispatchRequest(text, reply, reply_length);
}
