/*
 * Runs queued jobs on a fixed set of worker threads and keeps count of callbacks that run beside
 * them, so that Stop can wait for both. One mutex guards all state, and one condition variable
 * announces every change to it: new jobs, a stop beginning or ending, a callback leaving. Jobs and
 * callbacks run with the mutex released, so they may call back into the pool. A stopped pool can
 * be started again.
 */
#include "scanner_pool.h"

#include <algorithm>
#include <system_error>

namespace qor_flt {
namespace {

// The pool whose callback the current thread runs, if any.
thread_local const ScannerPool* t_beside_of = nullptr;

}  // namespace

ScannerPool::~ScannerPool() { Stop(); }

// Keeps the outer mark so that nested scopes, even of different pools, restore it in turn.
ScannerPool::BesideScope::BesideScope(ScannerPool* pool) : m_pool(pool), m_outer(t_beside_of) {
    t_beside_of = pool;
}

// Leaving the pool comes last: once the count drops, a waiting Stop may return and the pool may be
// destroyed.
ScannerPool::BesideScope::~BesideScope() {
    t_beside_of = m_outer;
    m_pool->LeaveBeside();
}

bool ScannerPool::Start(uint32_t thread_count, void* context) {
    std::vector<std::thread> started_before_failure;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [this] { return !m_stopping; });
        if (m_running || !m_workers.empty()) return false;
        m_running = true;
        m_context = context;
        try {
            // The new workers block on m_lock until this function releases it, so none takes a job
            // before all have started.
            for (uint32_t index = 0; index < thread_count; ++index) {
                m_workers.emplace_back(&ScannerPool::WorkerLoop, this, index);
            }
            return true;
        } catch (const std::system_error&) {
            m_running = false;
            m_changed.notify_all();
            started_before_failure.swap(m_workers);
        }
    }
    // Joined outside the lock, which the threads need to see that they are to end.
    for (std::thread& worker : started_before_failure) worker.join();
    return false;
}

void ScannerPool::Stop() {
    // Read from the thread's own mark, so Stop knows whether its caller is counted in m_beside.
    const bool from_callback = t_beside_of == this;
    std::unique_lock<std::mutex> guard(m_lock);
    if (from_callback) ++m_beside_in_stop;
    if (m_stopping) {
        m_changed.wait(guard, [this] { return !m_stopping; });
    } else {
        m_stopping = true;
        m_running = false;
        m_changed.notify_all();
        std::vector<std::thread> workers;
        std::deque<std::shared_ptr<ScannerJob>> abandoned;
        workers.swap(m_workers);
        abandoned.swap(m_queue);
        guard.unlock();
        // Joined with the lock released, since a worker needs it to see m_running false and
        // return.
        for (std::thread& worker : workers) worker.join();
        for (const std::shared_ptr<ScannerJob>& job : abandoned) job->Abandon();
        guard.lock();
        m_stopping = false;
        m_changed.notify_all();
    }
    // A callback that stops the pool cannot wait for itself, nor for another callback that waits
    // inside Stop too; everyone else waits for every callback to end.
    m_changed.wait(guard, [this, from_callback] {
        // With two callbacks of which one is in Stop, 2 against 1 keeps it waiting; when the other
        // ends, 1 equals 1 and it goes on.
        return from_callback ? m_beside == m_beside_in_stop : m_beside == 0;
    });
    if (from_callback) --m_beside_in_stop;
    m_changed.notify_all();
}

bool ScannerPool::IsRunning() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_running;
}

// Callbacks run beside the pool are not among the workers, so they get false here and may stop the
// scanner.
bool ScannerPool::IsScannerThread() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::thread::id self = std::this_thread::get_id();
    return std::any_of(m_workers.begin(), m_workers.end(),
                       [self](const std::thread& worker) { return worker.get_id() == self; });
}

bool ScannerPool::Submit(std::shared_ptr<ScannerJob> job) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running) return false;
    m_queue.push_back(std::move(job));
    // Wakes everyone because workers, starters and stoppers share the condition variable; a single
    // wake-up could reach one that cannot use it.
    m_changed.notify_all();
    return true;
}

void ScannerPool::WorkerLoop(uint32_t thread_index) {
    for (;;) {
        std::shared_ptr<ScannerJob> job;
        void* context = nullptr;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_changed.wait(guard, [this] { return !m_running || !m_queue.empty(); });
            // Tested before the queue, so after a stop the remaining jobs are left for Stop to
            // abandon.
            if (!m_running) return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            context = m_context;
        }
        // Nothing may end the thread from inside: the job answers as abandoned instead.
        try {
            job->Run(thread_index, context);
        } catch (...) {
            job->Abandon();
        }
    }
}

bool ScannerPool::EnterBeside(void** context) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running) return false;
    // Counted under the same lock as the test of m_running, so Stop cannot miss a callback that
    // was let in.
    ++m_beside;
    *context = m_context;
    return true;
}

void ScannerPool::LeaveBeside() {
    std::lock_guard<std::mutex> guard(m_lock);
    --m_beside;
    m_changed.notify_all();
}

}  // namespace qor_flt
