#include "scanner_pool.h"

#include <algorithm>
#include <system_error>

namespace qor_flt {

ScannerPool::~ScannerPool() { Stop(); }

bool ScannerPool::Start(uint32_t thread_count, void* context) {
    std::vector<std::thread> started_before_failure;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_running || !m_workers.empty()) return false;
        m_running = true;
        m_context = context;
        try {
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
    std::vector<std::thread> workers;
    std::deque<std::shared_ptr<ScannerJob>> abandoned;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_running = false;
        m_changed.notify_all();
        workers.swap(m_workers);
        abandoned.swap(m_queue);
    }
    for (std::thread& worker : workers) worker.join();
    for (const std::shared_ptr<ScannerJob>& job : abandoned) job->Abandon();
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [this] { return m_beside == 0; });
}

bool ScannerPool::IsRunning() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_running;
}

bool ScannerPool::RunningContext(void** context) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_running) *context = m_context;
    return m_running;
}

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
            if (!m_running) return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            context = m_context;
        }
        job->Run(thread_index, context);
    }
}

bool ScannerPool::EnterBeside(void** context) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running) return false;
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
