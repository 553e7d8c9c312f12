#include "oasvc_pipe_worker_pool.h"

#include <process.h>

#include <chrono>
#include <new>
#include <utility>

OasvcPipeWorkerPool::OasvcPipeWorkerPool()
    : m_stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

void OasvcPipeWorkerPool::Start(const OasvcPipeSessionContext& context) {
    m_context = context;
    // A worker left without a thread gets another try when it is handed a connection.
    for (int slot = 0; slot < kWorkerSlots; ++slot) StartWorkerThread(slot);
}

// The traces are written outside the lock: a stalled output must not hold the workers or Stop.
bool OasvcPipeWorkerPool::WaitForFreeWorker() {
    {
        MutexLock guard(&m_lock);
        if (m_stopping || FindFreeLocked() >= 0) return !m_stopping;
    }
    OasvcTrace("All pipe instances busy\n");
    {
        MutexLock guard(&m_lock);
        while (!m_stopping && FindFreeLocked() < 0) m_lock.Wait(&m_changed);
        if (m_stopping) return false;
    }
    OasvcTrace("A pipe instance is free again\n");
    return true;
}

int OasvcPipeWorkerPool::HandOver(FileHandle* connection) {
    int slot = -1;
    {
        MutexLock guard(&m_lock);
        slot = FindFreeLocked();
    }
    if (slot < 0) return -3;
    // Only this thread makes a worker busy, so the one chosen stays free meanwhile.
    if (!StartWorkerThread(slot)) return -2;
    MutexLock guard(&m_lock);
    m_workers[slot].m_connection = std::move(*connection);
    m_workers[slot].m_busy = true;
    ++m_busy_workers;
    m_workers[slot].m_wake.notify_one();
    return 0;
}

void OasvcPipeWorkerPool::Stop() {
    {
        MutexLock guard(&m_lock);
        m_stopping = true;
    }
    SetEvent(m_stop_event.Get());
    m_flush_watchdog.Stop();
    m_changed.notify_all();
}

void OasvcPipeWorkerPool::EndWorkers() {
    MutexLock guard(&m_lock);
    m_workers_ending = true;
    for (OasvcPipeWorker& worker : m_workers) worker.m_wake.notify_all();
}

bool OasvcPipeWorkerPool::WaitUntilIdle(DWORD limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    MutexLock guard(&m_lock);
    while (m_busy_workers != 0 || m_live_workers != 0) {
        if (limit_ms == INFINITE) {
            m_lock.Wait(&m_changed);
        } else if (m_lock.WaitUntil(&m_changed, deadline) == std::cv_status::timeout) {
            return m_busy_workers == 0 && m_live_workers == 0;
        }
    }
    return true;
}

int OasvcPipeWorkerPool::FindFreeLocked() const {
    for (int slot = 0; slot < kWorkerSlots; ++slot) {
        if (!m_workers[slot].m_busy) return slot;
    }
    return -1;
}

bool OasvcPipeWorkerPool::StartWorkerThread(int slot) {
    {
        // The worker's thread clears it under the lock as it ends.
        MutexLock guard(&m_lock);
        if (m_workers[slot].m_thread_running) return true;
    }
    std::unique_ptr<WorkerStart> start(new (std::nothrow)
                                           WorkerStart{shared_from_this(), slot, m_context});
    if (!start) return false;
    start->context.stop_event = m_stop_event.Get();
    start->context.flush_watchdog = &m_flush_watchdog;
    {
        MutexLock guard(&m_lock);
        ++m_live_workers;
        m_workers[slot].m_thread_running = true;
    }
    const KernelHandle thread(reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &WorkerThreadProc, start.get(), 0, nullptr)));
    if (thread.Get() == nullptr) {
        MutexLock guard(&m_lock);
        --m_live_workers;
        m_workers[slot].m_thread_running = false;
        m_changed.notify_all();
        return false;
    }
    start.release();  // the thread's now
    return true;
}

unsigned __stdcall OasvcPipeWorkerPool::WorkerThreadProc(void* argument) {
    if (argument == nullptr) return 1;
    // Holds the pool until the thread's last touch of it is done.
    const std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(argument));
    start->pool->RunWorker(start->slot, start->context);
    return 0;
}

void OasvcPipeWorkerPool::RunWorker(int slot, const OasvcPipeSessionContext& context) {
    // Made once for the watchdog; without it (null), each flush makes one of its own.
    const KernelHandle self = DuplicateThisThread();
    MutexLock guard(&m_lock);
    bool serve_on = true;
    while (serve_on) {
        while (!m_workers[slot].m_connection.IsValid() && !m_workers_ending) {
            m_lock.Wait(&m_workers[slot].m_wake);
        }
        if (!m_workers[slot].m_connection.IsValid()) break;
        FileHandle connection = std::move(m_workers[slot].m_connection);
        guard.Unlock();
        serve_on = OasvcPipeSession(context, std::move(connection), self.Get()).ServeConnection();
        guard.Lock();
        // Once idle, the server may hand this worker its next connection; a thread that cannot
        // serve on ends, and the worker gets a new thread at its next hand-over.
        m_workers[slot].m_busy = false;
        if (!serve_on) m_workers[slot].m_thread_running = false;
        --m_busy_workers;
        m_changed.notify_all();
    }
    // The last touch of the pool's fields: afterwards the server may be gone.
    --m_live_workers;
    m_changed.notify_all();
}
