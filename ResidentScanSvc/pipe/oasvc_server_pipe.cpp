#include "oasvc_server_pipe.h"

#include <process.h>

#include <condition_variable>
#include <utility>

#include "common/annotated_locks.h"
#include "win_handles.h"

// Whether the server thread runs, shared with it: it marks its end under the lock, after which
// the server may be gone while the thread still leaves the lock.
struct OasvcServerPipe::ThreadState {
    Mutex lock;
    // Notified when the server thread ends.
    std::condition_variable ended;
    bool active GUARDED_BY(lock) = false;
    DWORD id GUARDED_BY(lock) = 0;
    bool stop_requested GUARDED_BY(lock) = false;
};

OasvcServerPipe::OasvcServerPipe(OasvcRevertFunction revert)
    : m_running(false),
      m_pool(std::make_shared<OasvcPipeWorkerPool>()),
      m_thread(std::make_shared<ThreadState>()),
      m_listener(kMaxInstances, m_pool->StopEvent()) {
    m_context.timeout_ms = OASVC_DEFAULT_CLIENT_TIMEOUT_MS;
    m_context.revert = revert;
}

OasvcServerPipe::~OasvcServerPipe() { Stop(); }

void OasvcServerPipe::SetBlackList(BlackListManager* black_list) {
    m_context.black_list = black_list;
}

void OasvcServerPipe::SetMiniDriverInterface(MiniDriverInterface* filter) {
    m_context.filter = filter;
}

void OasvcServerPipe::SetClientTimeout(DWORD timeout_ms) { m_context.timeout_ms = timeout_ms; }

void OasvcServerPipe::SetEventSink(OasvcEventSink sink) {
    m_context.event_sink = sink;
    m_listener.SetEventSink(sink);
}

int OasvcServerPipe::ClaimPipe() { return m_listener.Claim(); }

unsigned __stdcall OasvcServerPipe::ServerThreadProc(void* argument) {
    if (argument == nullptr) return 1;
    OasvcServerPipe* server = static_cast<OasvcServerPipe*>(argument);
    const std::shared_ptr<ThreadState> state = server->m_thread;
    {
        MutexLock guard(&state->lock);
        state->active = true;
        state->id = GetCurrentThreadId();
        // A Stop that came before this thread ran still counts.
        server->m_running = !state->stop_requested;
    }
    server->Serve();
    MutexLock guard(&state->lock);
    state->active = false;
    state->ended.notify_all();
    return 0;
}

void OasvcServerPipe::Serve() {
    if (m_running) m_pool->Start(m_context);
    bool last_connect_failed = false;
    while (m_running) {
        if (!m_listener.EnsureListening()) continue;
        int connected = WaitForClient();
        OasvcTrace("Waiting for connections: %d\n", connected);
        if (connected == 0) {
            // Twice in a row is no client that left early: a new instance is made instead.
            m_listener.RecycleInstance(last_connect_failed || !m_running);
            last_connect_failed = true;
            continue;
        }
        last_connect_failed = false;
        if (!m_pool->WaitForFreeWorker() || !m_running) break;
        HandOverAndListenOn();
    }
    Stop();
    ClosePipeInstance();
    m_pool->EndWorkers();
}

int OasvcServerPipe::StartServerThread() {
    {
        // Counted from now, so a Stop before the thread runs still waits for it.
        MutexLock guard(&m_thread->lock);
        m_thread->active = true;
        m_thread->id = 0;
    }
    const KernelHandle thread(
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ServerThreadProc, this, 0, nullptr)));
    if (thread.Get() == nullptr) {
        MutexLock guard(&m_thread->lock);
        m_thread->active = false;
        m_thread->ended.notify_all();
        return -1;
    }
    return 0;
}

void OasvcServerPipe::Stop() { StopWithin(INFINITE); }

bool OasvcServerPipe::StopWithin(DWORD limit_ms) {
    {
        MutexLock guard(&m_thread->lock);
        m_running = false;
        // The server thread only leaves its loop; waking and waiting is for an outside Stop.
        if (m_thread->active && m_thread->id == GetCurrentThreadId()) return true;
        // Under the lock, so a server thread that starts now cannot set the flag again.
        m_thread->stop_requested = true;
    }
    m_pool->Stop();
    return WaitUntilIdle(limit_ms);
}

// Only the server thread starts worker threads, so once it is gone the pool only empties. The
// server thread only waits for I/O, which the stop ends at once: it is waited for without bound.
bool OasvcServerPipe::WaitUntilIdle(DWORD limit_ms) {
    {
        MutexLock guard(&m_thread->lock);
        while (m_thread->active) m_thread->lock.Wait(&m_thread->ended);
    }
    return m_pool->WaitUntilIdle(limit_ms);
}

void OasvcServerPipe::HandOverAndListenOn() {
    // The next instance listens before the connected one is handed on, so the name never has
    // no instance of ours: nobody else can take it between two clients.
    FileHandle next = m_listener.MakeNextInstance();
    long handed_over = HandOverClient();
    OasvcTrace("Serving client: %ld\n", handed_over);
    if (handed_over != 0) ClosePipeInstance();
    m_listener.ListenOn(std::move(next));
}

int OasvcServerPipe::CreatePipeInstance() { return m_listener.CreatePipeInstance(); }

int OasvcServerPipe::WaitForClient() { return m_listener.WaitForClient(); }

int OasvcServerPipe::ClosePipeInstance() { return m_listener.ClosePipeInstance(); }

int OasvcServerPipe::HandOverClient() {
    FileHandle* connected = m_listener.Instance();
    if (connected == nullptr) return -1;
    return m_pool->HandOver(connected);
}
