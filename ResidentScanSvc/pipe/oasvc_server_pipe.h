#pragma once
// The command pipe server: one server thread accepts clients on the command pipe and hands each
// connection to one of ten worker slots, whose thread (started with the server and waiting for
// work) reads one framed request, runs its command against the black list (and the filter
// connection) and writes one framed reply.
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
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "owned_pipe.h"
#include "pipe_decision_events.h"

class BlackListManager;
class FlushWatchdog;
class MiniDriverInterface;
class OasvcPipeWorker;
struct OasvcPipeServerState;

// How long one client may take to send its whole request, and to take each piece of its reply.
constexpr DWORD OASVC_DEFAULT_CLIENT_TIMEOUT_MS = 5000;

// Delays between failed pipe creations: the first, doubled after each failure up to the cap.
constexpr DWORD OASVC_FIRST_RETRY_MS = 100;
constexpr DWORD OASVC_RETRY_CAP_MS = 3200;

// Where the server reports what an administrator must hear of: the pipe could not be created or
// its name is held by another program (error, once per run of failures, with the failure's code
// as the last error) and it is served again afterwards (information).
using OasvcEventSink = void (*)(const wchar_t* message, bool error);

class OasvcServerPipe {
public:
    static const int kWorkerSlots = 10;
    // One instance per worker, and the one that listens while every worker is busy.
    static const int kMaxInstances = kWorkerSlots + 1;

    // revert: how workers stop impersonating a client; only tests pass another.
    explicit OasvcServerPipe(OasvcRevertFunction revert = &RevertToSelf);
    // Runs Stop. A thread started with StartServerThread is waited for even if it has not begun
    // running yet; one started directly on ServerThreadProc must have begun running by then.
    ~OasvcServerPipe();

    OasvcServerPipe(const OasvcServerPipe&) = delete;
    OasvcServerPipe& operator=(const OasvcServerPipe&) = delete;

    // Lent pointers, set before the server thread starts.
    void SetBlackList(BlackListManager* black_list);
    void SetMiniDriverInterface(MiniDriverInterface* filter);
    // Applies to connections handed over afterwards.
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
    // Creates the ten workers, each with its thread waiting for work.
    void StartWorkers();
    bool StartWorkerThread(OasvcPipeWorker* worker);
    // One instance of the pipe, with the first-instance flag until one was made: 0, -2 or -3
    // as CreatePipeInstance.
    int CreateInstance(FileHandle* instance);
    // Makes an instance to listen on when none is held; false after a failed creation, once
    // the retry delay has passed.
    bool EnsureListeningInstance();
    // The instance's client left before it was served: it listens again, or is closed when it
    // cannot, or failed_before (a new one is made then).
    void RecycleInstance(bool failed_before);
    // Makes the next instance, hands the connected one to a worker, and listens on the next.
    void HandOverAndListenOn();
    // Waits until a worker is free to take the connected client. False when the server stops
    // first.
    bool WaitForFreeWorker();
    // Reports a failed creation, once per run of failures.
    void ReportCreationFailure();
    // After a failed creation: reports it and waits the retry delay.
    void BackOff();
    void ReportRecovery();
    void EndWorkers();
    void WaitUntilIdle();

    std::atomic<bool> m_running;
    FileHandle m_instance;
    OasvcPipeWorker* m_workers[kWorkerSlots];
    BlackListManager* m_black_list;
    MiniDriverInterface* m_filter;

    // Read on the first instance and kept: every instance is made with it and checked against it.
    OwnedPipeSecurity m_pipe_security;
    // Locks, events and counters that outlive this object while a thread still holds them.
    std::shared_ptr<OasvcPipeServerState> m_state;
    bool m_first_instance_made;
    DWORD m_client_timeout_ms;
    OasvcEventSink m_event_sink;
    const OasvcRevertFunction m_revert;
    DWORD m_last_create_error;
    bool m_last_create_foreign;
    DWORD m_retry_ms;
    bool m_creation_failing;
};

// One worker slot: serves one connection at a time on a thread of its own, which waits for the
// next connection until the server ends.
class OasvcPipeWorker {
public:
    OasvcPipeWorker();

    OasvcPipeWorker(const OasvcPipeWorker&) = delete;
    OasvcPipeWorker& operator=(const OasvcPipeWorker&) = delete;

    // Thread procedure for _beginthreadex with a start record made by the server.
    static unsigned __stdcall WorkerThreadProc(void* start);
    // Reads one request from m_connection, replies, then disconnects and closes it, and queues
    // an event-log entry for every path the request changed, naming the client. False when the
    // thread could not stop impersonating the client: the connection ended without a reply,
    // and the thread must end.
    bool ServeConnection();
    // Runs one request text (zero-terminated). 0 with *reply a new[] buffer of *reply_length
    // bytes (no terminator counted), or non-zero with no reply; also when memory runs out.
    // *changed (when given): the paths the request changed, also when it failed.
    int DispatchRequest(const char* text, char** reply, uint32_t* reply_length,
                        std::vector<std::string>* changed = nullptr);

private:
    std::vector<OasvcDecisionEvent> MakeDecisions(const char* request,
                                                  const std::vector<std::string>& changed,
                                                  int dispatched);
    // Names the client's account (after the reply) and queues the entries.
    void PostDecisions(std::vector<OasvcDecisionEvent> decisions, const OasvcClientCapture& client);
    void Report(const wchar_t* message);

    friend class OasvcServerPipe;

    // These three, and what the hand-over copies in below, are guarded by the server state's
    // lock (OasvcPipeServerState::lock), which the analysis cannot name from here; the thread
    // serving m_connection uses it without the lock while the worker is busy.
    bool m_busy;
    bool m_thread_running;
    FileHandle m_connection;
    BlackListManager* m_black_list;
    MiniDriverInterface* m_filter;
    // Copied from the server at hand-over: the server's stop event ends waiting I/O early, and
    // the server's watchdog bounds the flush of the reply.
    HANDLE m_stop_event;
    FlushWatchdog* m_flush_watchdog;
    // A handle of the thread serving m_connection, for the watchdog; that thread's own, made
    // once for its life.
    HANDLE m_thread;
    DWORD m_timeout_ms;
    OasvcEventSink m_event_sink;
    OasvcRevertFunction m_revert;
    // Wakes this worker's thread for a connection or for the end; waited on under the server's
    // lock.
    std::condition_variable m_wake;
};
