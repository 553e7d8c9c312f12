#include "oasvc_server_pipe.h"

#include <process.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <iterator>
#include <new>
#include <utility>

#include "annotated_locks.h"
#include "flush_watchdog.h"
#include "oasvc_pipe_names.h"
#include "owned_pipe.h"
#include "pipe_commands.h"
#include "pipe_decision_events.h"
#include "pipe_handle_stream.h"
#include "pipe_protocol.h"
#include "svc_event_logger.h"

namespace {

const DWORD kPipeBufferSize = 4096;
const DWORD kPipeDefaultTimeoutMs = 5000;

// Formats are literals checked against their arguments at compile time.
void Trace(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));

void Trace(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

}  // namespace

// Shared by the server object and its threads; the last holder frees it, so no thread waits on
// a lock or an event that is already gone. The lock also guards each worker's m_busy,
// m_thread_running, m_connection and what the hand-over copies into it, which the analysis
// cannot tie to this lock from the worker's side.
struct OasvcPipeServerState {
    Mutex lock;
    // Notified when a worker frees up, a thread ends or a stop begins.
    std::condition_variable changed;
    int busy_workers GUARDED_BY(lock) = 0;
    int live_workers GUARDED_BY(lock) = 0;
    bool server_thread_active GUARDED_BY(lock) = false;
    DWORD server_thread_id GUARDED_BY(lock) = 0;
    bool stop_requested GUARDED_BY(lock) = false;
    // Set once the server thread has left its loop: each worker thread ends when it is idle.
    bool workers_ending GUARDED_BY(lock) = false;
    KernelHandle stop_event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    // The server thread's connect waits, one at a time: one event for all of them.
    KernelHandle connected_event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    FlushWatchdog flush_watchdog;
};

struct OasvcWorkerStart {
    OasvcPipeWorker* worker;
    std::shared_ptr<OasvcPipeServerState> state;
};

OasvcServerPipe::OasvcServerPipe(OasvcRevertFunction revert)
    : m_running(false),
      m_workers(),
      m_black_list(nullptr),
      m_filter(nullptr),
      m_state(std::make_shared<OasvcPipeServerState>()),
      m_first_instance_made(false),
      m_client_timeout_ms(OASVC_DEFAULT_CLIENT_TIMEOUT_MS),
      m_event_sink(nullptr),
      m_revert(revert),
      m_last_create_error(0),
      m_last_create_foreign(false),
      m_retry_ms(OASVC_FIRST_RETRY_MS),
      m_creation_failing(false) {}

OasvcServerPipe::~OasvcServerPipe() {
    Stop();
    m_instance.Reset();
    for (OasvcPipeWorker* worker : m_workers) delete worker;
}

void OasvcServerPipe::SetBlackList(BlackListManager* black_list) { m_black_list = black_list; }

void OasvcServerPipe::SetMiniDriverInterface(MiniDriverInterface* filter) { m_filter = filter; }

void OasvcServerPipe::SetClientTimeout(DWORD timeout_ms) { m_client_timeout_ms = timeout_ms; }

void OasvcServerPipe::SetEventSink(OasvcEventSink sink) { m_event_sink = sink; }

int OasvcServerPipe::ClaimPipe() {
    int created = CreatePipeInstance();
    Trace("Creating pipe: %d\n", created);
    if (created == -2 || created == -3) ReportCreationFailure();
    return created;
}

unsigned __stdcall OasvcServerPipe::ServerThreadProc(void* argument) {
    if (argument == nullptr) return 1;
    OasvcServerPipe* server = static_cast<OasvcServerPipe*>(argument);
    std::shared_ptr<OasvcPipeServerState> state = server->m_state;
    {
        MutexLock guard(&state->lock);
        state->server_thread_active = true;
        state->server_thread_id = GetCurrentThreadId();
        // A Stop that came before this thread ran still counts.
        server->m_running = !state->stop_requested;
    }
    if (server->m_running) server->StartWorkers();
    bool last_connect_failed = false;
    while (server->m_running) {
        if (!server->EnsureListeningInstance()) continue;
        int connected = server->WaitForClient();
        Trace("Waiting for connections: %d\n", connected);
        if (connected == 0) {
            server->RecycleInstance(last_connect_failed);
            last_connect_failed = true;
            continue;
        }
        last_connect_failed = false;
        if (!server->WaitForFreeWorker()) break;
        server->HandOverAndListenOn();
    }
    server->Stop();
    if (server->m_instance.IsValid()) server->ClosePipeInstance();
    server->EndWorkers();
    MutexLock guard(&state->lock);
    state->server_thread_active = false;
    state->changed.notify_all();
    return 0;
}

int OasvcServerPipe::StartServerThread() {
    {
        // Counted from now, so a Stop before the thread runs still waits for it.
        MutexLock guard(&m_state->lock);
        m_state->server_thread_active = true;
        m_state->server_thread_id = 0;
    }
    const KernelHandle thread(
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ServerThreadProc, this, 0, nullptr)));
    if (thread.Get() == nullptr) {
        MutexLock guard(&m_state->lock);
        m_state->server_thread_active = false;
        m_state->changed.notify_all();
        return -1;
    }
    return 0;
}

void OasvcServerPipe::Stop() {
    {
        MutexLock guard(&m_state->lock);
        m_running = false;
        // The server thread only leaves its loop; waking and waiting is for an outside Stop.
        if (m_state->server_thread_active && m_state->server_thread_id == GetCurrentThreadId()) {
            return;
        }
        // Under the lock, so a server thread that starts now cannot set the flag again.
        m_state->stop_requested = true;
    }
    SetEvent(m_state->stop_event.Get());
    m_state->flush_watchdog.Stop();
    m_state->changed.notify_all();
    WaitUntilIdle();
}

void OasvcServerPipe::WaitUntilIdle() {
    MutexLock guard(&m_state->lock);
    while (m_state->busy_workers != 0 || m_state->live_workers != 0 ||
           m_state->server_thread_active) {
        m_state->lock.Wait(&m_state->changed);
    }
}

void OasvcServerPipe::StartWorkers() {
    for (OasvcPipeWorker*& slot : m_workers) {
        if (slot == nullptr) slot = new (std::nothrow) OasvcPipeWorker();
        // A slot left without a thread gets another try when it is handed a client.
        if (slot != nullptr) StartWorkerThread(slot);
    }
}

bool OasvcServerPipe::StartWorkerThread(OasvcPipeWorker* worker) {
    {
        // The worker's thread clears it under the lock as it ends.
        MutexLock guard(&m_state->lock);
        if (worker->m_thread_running) return true;
    }
    OasvcWorkerStart* start = new (std::nothrow) OasvcWorkerStart{worker, m_state};
    if (start == nullptr) return false;
    {
        MutexLock guard(&m_state->lock);
        ++m_state->live_workers;
    }
    const KernelHandle thread(reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &OasvcPipeWorker::WorkerThreadProc, start, 0, nullptr)));
    if (thread.Get() == nullptr) {
        delete start;
        MutexLock guard(&m_state->lock);
        --m_state->live_workers;
        m_state->changed.notify_all();
        return false;
    }
    MutexLock guard(&m_state->lock);
    worker->m_thread_running = true;
    return true;
}

bool OasvcServerPipe::WaitForFreeWorker() {
    // An empty slot counts as free: HandOverClient makes its worker.
    auto any_free = [this] {
        return std::any_of(
            std::begin(m_workers), std::end(m_workers),
            [](const OasvcPipeWorker* worker) { return worker == nullptr || !worker->m_busy; });
    };
    MutexLock guard(&m_state->lock);
    if (!any_free()) {
        Trace("All pipe instances busy\n");
        while (m_running && !any_free()) m_state->lock.Wait(&m_state->changed);
        if (!m_running) return false;
        Trace("A pipe instance is free again\n");
    }
    return m_running;
}

void OasvcServerPipe::ReportCreationFailure() {
    if (m_creation_failing) return;
    m_creation_failing = true;
    if (m_event_sink == nullptr) return;
    SetLastError(m_last_create_error);
    m_event_sink(m_last_create_foreign
                     ? L"The command pipe's name is held by another program, retrying"
                     : L"Could not create the command pipe, retrying",
                 true);
}

void OasvcServerPipe::BackOff() {
    ReportCreationFailure();
    WaitForSingleObject(m_state->stop_event.Get(), m_retry_ms);
    m_retry_ms = std::min(m_retry_ms * 2, OASVC_RETRY_CAP_MS);
}

void OasvcServerPipe::ReportRecovery() {
    m_retry_ms = OASVC_FIRST_RETRY_MS;
    if (!m_creation_failing) return;
    m_creation_failing = false;
    if (m_event_sink != nullptr) {
        SetLastError(0);
        m_event_sink(L"Command pipe listening again", false);
    }
}

void OasvcServerPipe::EndWorkers() {
    MutexLock guard(&m_state->lock);
    m_state->workers_ending = true;
    for (OasvcPipeWorker* worker : m_workers) {
        if (worker != nullptr) worker->m_wake.notify_all();
    }
}

int OasvcServerPipe::CreatePipeInstance() {
    if (m_instance.IsValid()) return -1;
    return CreateInstance(&m_instance);
}

int OasvcServerPipe::CreateInstance(FileHandle* instance) {
    const OwnedPipeSettings settings = {FILE_FLAG_OVERLAPPED,
                                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                        kMaxInstances, kPipeBufferSize, kPipeDefaultTimeoutMs};
    // Holding the first instance keeps another process from squatting the name before us.
    OwnedPipeResult result =
        CreateOwnedPipeInstance(m_pipe_security, OASVC_COMMAND_PIPE_WIDE_NAME, settings,
                                !m_first_instance_made, instance, &m_last_create_error);
    m_last_create_foreign = result == OwnedPipeResult::kForeign;
    if (result == OwnedPipeResult::kForeign) return -3;
    if (result != OwnedPipeResult::kCreated) return -2;
    m_first_instance_made = true;
    return 0;
}

bool OasvcServerPipe::EnsureListeningInstance() {
    if (m_instance.IsValid()) return true;
    long created = CreatePipeInstance();
    Trace("Creating pipe: %ld\n", created);
    if (created != 0) {
        BackOff();
        return false;
    }
    ReportRecovery();
    return true;
}

void OasvcServerPipe::RecycleInstance(bool failed_before) {
    if (!m_instance.IsValid()) return;
    // Twice in a row is no client that left early: a new instance is made instead.
    if (failed_before || !m_running || !DisconnectNamedPipe(m_instance.Get())) ClosePipeInstance();
}

void OasvcServerPipe::HandOverAndListenOn() {
    // The next instance listens before the connected one is handed on, so the name never has
    // no instance of ours: nobody else can take it between two clients.
    FileHandle next;
    long created = CreateInstance(&next);
    Trace("Creating pipe: %ld\n", created);
    if (created != 0) {
        ReportCreationFailure();
    } else {
        ReportRecovery();
    }
    long handed_over = HandOverClient();
    Trace("Serving client: %ld\n", handed_over);
    if (handed_over != 0) ClosePipeInstance();
    m_instance = std::move(next);
}

int OasvcServerPipe::WaitForClient() {
    if (!m_instance.IsValid()) return 0;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_state->connected_event.Get();
    ResetEvent(overlapped.hEvent);
    if (ConnectNamedPipe(m_instance.Get(), &overlapped)) return 1;
    DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return 1;
    if (error != ERROR_IO_PENDING) return 0;
    DWORD done = 0;
    bool completed = WaitForOverlapped(m_instance.Get(), &overlapped, m_state->stop_event.Get(),
                                       INFINITE, &done, &error);
    return completed && error == 0 ? 1 : 0;
}

int OasvcServerPipe::ClosePipeInstance() {
    if (!m_instance.IsValid()) return -1;
    // Closed here rather than by the owner: the caller hears whether the close failed.
    return CloseHandle(m_instance.Release()) ? 0 : -2;
}

int OasvcServerPipe::HandOverClient() {
    if (!m_instance.IsValid()) return -1;
    OasvcPipeWorker* worker = nullptr;
    {
        MutexLock guard(&m_state->lock);
        for (OasvcPipeWorker*& slot : m_workers) {
            if (slot == nullptr) slot = new (std::nothrow) OasvcPipeWorker();
            if (slot != nullptr && !slot->m_busy) {
                worker = slot;
                break;
            }
        }
    }
    if (worker == nullptr) return -3;
    // Only this thread makes a worker busy, so the one chosen stays free meanwhile.
    if (!StartWorkerThread(worker)) return -2;
    MutexLock guard(&m_state->lock);
    worker->m_black_list = m_black_list;
    worker->m_filter = m_filter;
    worker->m_stop_event = m_state->stop_event.Get();
    worker->m_flush_watchdog = &m_state->flush_watchdog;
    worker->m_timeout_ms = m_client_timeout_ms;
    worker->m_event_sink = m_event_sink;
    worker->m_revert = m_revert;
    worker->m_connection = std::move(m_instance);
    worker->m_busy = true;
    ++m_state->busy_workers;
    worker->m_wake.notify_one();
    return 0;
}

OasvcPipeWorker::OasvcPipeWorker()
    : m_busy(false),
      m_thread_running(false),
      m_black_list(nullptr),
      m_filter(nullptr),
      m_stop_event(nullptr),
      m_flush_watchdog(nullptr),
      m_thread(nullptr),
      m_timeout_ms(OASVC_DEFAULT_CLIENT_TIMEOUT_MS),
      m_event_sink(nullptr),
      m_revert(&RevertToSelf) {}

unsigned __stdcall OasvcPipeWorker::WorkerThreadProc(void* argument) {
    if (argument == nullptr) return 1;
    OasvcWorkerStart* start = static_cast<OasvcWorkerStart*>(argument);
    OasvcPipeWorker* worker = start->worker;
    std::shared_ptr<OasvcPipeServerState> state = std::move(start->state);
    delete start;
    // Made once for the watchdog; without it, each flush makes one of its own.
    KernelHandle self;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), self.Out(),
                         0, FALSE, DUPLICATE_SAME_ACCESS)) {
        self.Release();  // what a failed call left there is no handle
    }
    MutexLock guard(&state->lock);
    while (worker != nullptr) {
        while (!worker->m_connection.IsValid() && !state->workers_ending)
            state->lock.Wait(&worker->m_wake);
        if (!worker->m_connection.IsValid()) break;
        // Set for each connection: a slot whose thread ended gets a new thread with its own.
        worker->m_thread = self.Get();
        guard.Unlock();
        const bool serve_on = worker->ServeConnection();
        guard.Lock();
        // Once idle, the server may hand this worker its next client; a thread that cannot
        // serve on ends, and the server starts the slot a new one.
        worker->m_busy = false;
        if (!serve_on) worker->m_thread_running = false;
        --state->busy_workers;
        state->changed.notify_all();
        if (!serve_on) break;
    }
    // The last touch of the server's objects: afterwards the server may free the worker.
    --state->live_workers;
    state->changed.notify_all();
    guard.Unlock();
    return worker == nullptr ? 3 : 0;
}

bool OasvcPipeWorker::ServeConnection() {
    bool serve_on = true;
    DeadlinePipeStream stream(m_connection.Get(), m_stop_event);
    stream.StartDeadline(m_timeout_ms);
    char* request = nullptr;
    uint32_t request_length = 0;
    if (ReadPipeFrame(stream, &request, &request_length) == FrameResult::kOk) {
        char* reply = nullptr;
        uint32_t reply_length = 0;
        std::vector<std::string> changed;
        int dispatched = DispatchRequest(request, &reply, &reply_length, &changed);
        std::vector<OasvcDecisionEvent> decisions = MakeDecisions(request, changed, dispatched);
        delete[] request;
        // Who sent it is taken while connected; naming the account waits until after the reply.
        OasvcClientCapture client;
        if (!decisions.empty()) client = OasvcCaptureClient(m_connection.Get(), m_revert);
        if (!client.m_reverted) {
            // Still the client: this thread answers no one and ends.
            serve_on = false;
            Report(
                L"Could not revert a pipe worker to the service's account; its connection "
                L"and its thread end");
        } else {
            // A long reply may take long to read; only a reader that stops taking it is cut off.
            stream.StartIdleLimit(m_timeout_ms);
            if (dispatched == 0) {
                WritePipeFrame(stream, reply, reply_length);
            } else {
                WritePipeFrame(stream, REPLY_FAILED, 3);
            }
        }
        delete[] reply;
        if (serve_on) stream.Flush(*m_flush_watchdog, m_thread);
        PostDecisions(std::move(decisions), client);
    }
    DisconnectNamedPipe(m_connection.Get());
    m_connection.Reset();
    return serve_on;
}

int OasvcPipeWorker::DispatchRequest(const char* text, char** reply, uint32_t* reply_length,
                                     std::vector<std::string>* changed) {
    OasvcMiniDriverCommands filter(m_filter);
    OasvcCommandHandler handler(m_black_list, m_filter != nullptr ? &filter : nullptr);
    int result = 1;
    try {
        result = handler.DispatchRequest(text, reply, reply_length);
    } catch (const std::exception&) {
        // Memory running out fails this request, never the service.
        delete[] * reply;
        *reply = nullptr;
        *reply_length = 0;
    }
    if (changed != nullptr) {
        try {
            *changed = handler.ChangedPaths();
        } catch (const std::exception&) {
            changed->clear();
        }
    }
    return result;
}

std::vector<OasvcDecisionEvent> OasvcPipeWorker::MakeDecisions(
    const char* request, const std::vector<std::string>& changed, int dispatched) {
    try {
        return OasvcMakeDecisionEvents(request, changed, dispatched == 0);
    } catch (const std::exception&) {
        // Memory running out loses the entries, never the request.
        return {};
    }
}

void OasvcPipeWorker::PostDecisions(std::vector<OasvcDecisionEvent> decisions,
                                    const OasvcClientCapture& client) {
    if (decisions.empty()) return;
    try {
        const std::wstring account =
            client.m_reverted ? OasvcAccountName(client) : OASVC_UNKNOWN_ACCOUNT;
        for (OasvcDecisionEvent& event : decisions) {
            OasvcAddClient(client.m_process_id, account, &event);
            SvcServiceEventLogger().PostDecision(event.m_id, std::move(event.m_inserts));
        }
    } catch (const std::exception&) {
        // Memory running out loses the entries, never the request.
    }
}

void OasvcPipeWorker::Report(const wchar_t* message) {
    if (m_event_sink != nullptr) m_event_sink(message, true);
}
