#pragma once
// The command pipe server: one server thread accepts clients on the command pipe
// (OasvcPipeListener) and hands each connection to one of ten workers (OasvcPipeWorkerPool),
// whose thread (started with the server and waiting for work) reads one framed request, runs its
// command against the black list (and the filter connection) and writes one framed reply
// (OasvcPipeSession).
//
// Only LocalSystem and Administrators may connect, remote clients are refused, and a client has
// a bounded time for its request and, counted from its last progress, for taking its reply. The
// pipe never leaves the server's hands while it runs: its first instance can be made before the
// server thread starts (ClaimPipe), one instance always listens, the next one is made before a
// connected one is handed to a worker, and an instance that turns out to belong to another
// process's pipe is closed unserved. A pipe instance that cannot be created is retried with
// growing delays until the server stops; the server never ends on its own. Stop wakes a waiting
// server thread and, called from any other thread, returns only once the server thread and every
// worker thread are done with the server, so the black list can be saved and freed afterwards.
#include <windows.h>

#include <atomic>
#include <memory>

#include "oasvc_pipe_listener.h"
#include "oasvc_pipe_reporting.h"
#include "oasvc_pipe_session.h"
#include "oasvc_pipe_worker_pool.h"
#include "pipe_decision_events.h"

class BlackListManager;
class MiniDriverInterface;

// How long one client may take to send its whole request, and to take each piece of its reply.
constexpr DWORD OASVC_DEFAULT_CLIENT_TIMEOUT_MS = 5000;

class OasvcServerPipe {
public:
    static const int kWorkerSlots = OasvcPipeWorkerPool::kWorkerSlots;
    // One instance per worker, and the one that listens while every worker is busy.
    static const int kMaxInstances = kWorkerSlots + 1;

    // revert: how workers stop impersonating a client; only tests pass another.
    explicit OasvcServerPipe(OasvcRevertFunction revert = &RevertToSelf);
    // Runs Stop. A thread started with StartServerThread is waited for even if it has not begun
    // running yet; one started directly on ServerThreadProc must have begun running by then.
    ~OasvcServerPipe();

    OasvcServerPipe(const OasvcServerPipe&) = delete;
    OasvcServerPipe& operator=(const OasvcServerPipe&) = delete;

    // Set before the server thread starts, which gives them to every worker: lent pointers, and
    // the time a client has.
    void SetBlackList(BlackListManager* black_list);
    void SetMiniDriverInterface(MiniDriverInterface* filter);
    void SetClientTimeout(DWORD timeout_ms);
    // Set before ClaimPipe and the server thread; without one, nothing is reported.
    void SetEventSink(OasvcEventSink sink);
    // Makes the pipe's first instance now, so the name is ours before any client or other
    // program can come; clients that connect wait until the server thread serves them. A
    // failure is reported, and the server thread tries again. CreatePipeInstance's results.
    int ClaimPipe();

    // Thread procedure for _beginthreadex with the server as argument: 0, or 1 for a null one.
    static unsigned __stdcall ServerThreadProc(void* server);
    // Starts ServerThreadProc on a thread of its own, whose handle is closed at once. 0, or -1
    // when no thread could be started.
    int StartServerThread();
    // Ends the server thread's loop. From any thread but the server thread it also wakes the
    // server thread and waits until it and all workers have finished.
    void Stop();
    // As Stop, but waits at most limit_ms for the workers: false when one is still serving (a
    // request whose engine call does not return), and then nothing the workers were lent may be
    // freed, nor the server itself.
    bool StopWithin(DWORD limit_ms);

    // Steps of the server thread (public for tests).
    // 0 created; -1 an instance is already held; -2 the instance could not be created; -3 it
    // belonged to another process's pipe and was closed.
    int CreatePipeInstance();
    // 1 a client is connected; 0 no instance, the connect failed, or Stop came first.
    int WaitForClient();
    // 0 closed; -1 no instance held; -2 the close failed. No instance is held afterwards.
    int ClosePipeInstance();
    // 0 the connection went to a worker; -1 no instance; -2 no worker thread; -3 every worker
    // busy. On failure the instance is still held.
    int HandOverClient();

private:
    struct ThreadState;

    // The server thread's loop, from the workers' start to their end.
    void Serve();
    // Makes the next instance, hands the connected one to a worker, and listens on the next.
    void HandOverAndListenOn();
    bool WaitUntilIdle(DWORD limit_ms);

    std::atomic<bool> m_running;
    // Shared with the worker threads, and the server thread's state with it: either may still
    // be ending after this object is gone.
    std::shared_ptr<OasvcPipeWorkerPool> m_pool;
    std::shared_ptr<ThreadState> m_thread;
    OasvcPipeListener m_listener;
    // What the workers are given when the server thread starts them.
    OasvcPipeSessionContext m_context;
};
