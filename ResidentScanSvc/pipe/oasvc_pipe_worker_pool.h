#pragma once
// The command pipe's ten workers. Each worker's thread starts with the pool and waits for a
// connection; the server thread hands a connection to a free worker, whose thread serves it
// (OasvcPipeSession) and waits for the next one. A thread that must serve no one again ends, and
// its worker gets a new thread when it is next handed a connection. The server and every worker
// thread share the pool, so that it outlives the server while a thread is still ending.
#include <windows.h>

#include <condition_variable>
#include <memory>

#include "common/annotated_locks.h"
#include "flush_watchdog.h"
#include "oasvc_pipe_session.h"
#include "win_handles.h"

// One worker slot of the pool, whose lock guards it.
struct OasvcPipeWorker {
    // From its hand-over until its connection has been served.
    bool m_busy = false;
    bool m_thread_running = false;
    // Handed over, until the worker's thread takes it.
    FileHandle m_connection;
    // Wakes the worker's thread for a connection or for the end.
    std::condition_variable m_wake;
};

class OasvcPipeWorkerPool : public std::enable_shared_from_this<OasvcPipeWorkerPool> {
public:
    static const int kWorkerSlots = 10;

    OasvcPipeWorkerPool();

    OasvcPipeWorkerPool(const OasvcPipeWorkerPool&) = delete;
    OasvcPipeWorkerPool& operator=(const OasvcPipeWorkerPool&) = delete;

    // Set by Stop.
    HANDLE StopEvent() const { return m_stop_event.Get(); }
    // Starts every worker's thread, each given the context with the pool's stop event and flush
    // watchdog for its sessions. Once, from the thread that hands over, before any hand-over.
    void Start(const OasvcPipeSessionContext& context);
    // Waits until a worker is free to take a connection, tracing when none was. False when Stop
    // came first.
    bool WaitForFreeWorker();
    // 0 the connection went to a worker; -2 no worker thread; -3 every worker busy. On failure
    // *connection is still the caller's. Only one thread hands over.
    int HandOver(FileHandle* connection);
    // Sets the stop event, cuts off every flush and ends a waiting WaitForFreeWorker.
    void Stop();
    // Each worker's thread ends once it is idle; from the thread that hands over, after its last
    // hand-over.
    void EndWorkers();
    // Returns once no worker is busy and no worker thread is left (true), or after limit_ms
    // (INFINITE: never) with a worker still serving (false).
    bool WaitUntilIdle(DWORD limit_ms);

private:
    // What a worker's thread is started with; the thread frees it.
    struct WorkerStart {
        std::shared_ptr<OasvcPipeWorkerPool> pool;
        int slot;
        OasvcPipeSessionContext context;
    };

    static unsigned __stdcall WorkerThreadProc(void* start);
    bool StartWorkerThread(int slot);
    void RunWorker(int slot, const OasvcPipeSessionContext& context);
    // The first worker that is not busy, or -1.
    int FindFreeLocked() const REQUIRES(m_lock);

    Mutex m_lock;
    // Notified when a worker frees up, a thread ends or a stop begins.
    std::condition_variable m_changed;
    OasvcPipeWorker m_workers[kWorkerSlots] GUARDED_BY(m_lock);
    int m_busy_workers GUARDED_BY(m_lock) = 0;
    int m_live_workers GUARDED_BY(m_lock) = 0;
    bool m_stopping GUARDED_BY(m_lock) = false;
    // Set once the last hand-over is done: each worker's thread ends when it is idle.
    bool m_workers_ending GUARDED_BY(m_lock) = false;
    // Written by Start, read by the thread that hands over; each worker's thread is given a
    // copy with the pool's stop event and flush watchdog.
    OasvcPipeSessionContext m_context;
    KernelHandle m_stop_event;
    FlushWatchdog m_flush_watchdog;
};
