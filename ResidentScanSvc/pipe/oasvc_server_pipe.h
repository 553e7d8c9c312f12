#pragma once
// The command pipe server: one server thread accepts clients on \\.\pipe\QorAVps and hands each
// connection to one of ten worker slots, whose thread reads one framed request, runs its command
// against the black list (and the filter connection) and writes one framed reply.
//
// Only LocalSystem and Administrators may connect, remote clients are refused, and a client has
// a bounded time for its request and for taking its reply. Stop wakes a waiting server thread
// and, called from any other thread, returns only once the server thread and every worker
// thread are done with the server, so the black list can be saved and freed afterwards.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

class BlackListManager;
class MiniDriverInterface;
class OasvcPipeWorker;
struct OasvcPipeServerState;

// How long one client may take to send its whole request, and again to take its reply.
constexpr DWORD OASVC_DEFAULT_CLIENT_TIMEOUT_MS = 5000;

class OasvcServerPipe {
public:
    static const int kWorkerSlots = 10;

    OasvcServerPipe();
    // Runs Stop; the server thread, if it was started, must have begun running by then.
    ~OasvcServerPipe();

    OasvcServerPipe(const OasvcServerPipe&) = delete;
    OasvcServerPipe& operator=(const OasvcServerPipe&) = delete;

    // Lent pointers, set before the server thread starts.
    void SetBlackList(BlackListManager* black_list);
    void SetMiniDriverInterface(MiniDriverInterface* filter);
    // Applies to connections handed over afterwards.
    void SetClientTimeout(DWORD timeout_ms);

    // Thread procedure for _beginthreadex with the server as argument: 0, or 1 for a null one.
    static unsigned __stdcall ServerThreadProc(void* server);
    // Ends the server thread's loop. From any thread but the server thread it also wakes the
    // server thread and waits until it and all workers have finished.
    void Stop();

    // Steps of the server thread (public for tests); see the .cpp for their result codes.
    int CreatePipeInstance();
    int WaitForClient();
    int ClosePipeInstance();
    int HandOverClient();

private:
    bool WaitForFreeInstance();
    void WaitUntilIdle();

    std::atomic<bool> m_running;
    HANDLE m_instance;
    OasvcPipeWorker* m_workers[kWorkerSlots];
    BlackListManager* m_black_list;
    MiniDriverInterface* m_filter;

    // Locks, events and counters that outlive this object while a thread still holds them.
    std::shared_ptr<OasvcPipeServerState> m_state;
    bool m_first_instance_made;
    DWORD m_client_timeout_ms;
};

// One worker slot: serves one connection at a time on a thread of its own.
class OasvcPipeWorker {
public:
    OasvcPipeWorker();

    OasvcPipeWorker(const OasvcPipeWorker&) = delete;
    OasvcPipeWorker& operator=(const OasvcPipeWorker&) = delete;

    // Thread procedure for _beginthreadex with a hand-over record made by the server.
    static unsigned __stdcall WorkerThreadProc(void* hand_over);
    // Reads one request from m_connection, replies, then disconnects and closes it.
    void ServeConnection();
    // Runs one request text (zero-terminated). 0 with *reply a new[] buffer of *reply_length
    // bytes (no terminator counted), or non-zero with no reply.
    int DispatchRequest(const char* text, char** reply, uint32_t* reply_length);

private:
    friend class OasvcServerPipe;

    bool m_busy;
    HANDLE m_connection;
    BlackListManager* m_black_list;
    MiniDriverInterface* m_filter;
    // Copied from the server at hand-over: the server's stop event ends waiting I/O early.
    HANDLE m_stop_event;
    DWORD m_timeout_ms;
};
