// The scanner threads: each takes one job at a time from a shared queue and runs it with its
// own thread index, so no two jobs with the same index ever run at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qor_flt {

class ScannerJob {
public:
    virtual ~ScannerJob() = default;
    // Runs on a scanner thread.
    virtual void Run(uint32_t thread_index, void* context) = 0;
    // The pool stopped before the job could run.
    virtual void Abandon() = 0;
};

class ScannerPool {
public:
    ScannerPool() = default;
    ~ScannerPool();
    ScannerPool(const ScannerPool&) = delete;
    ScannerPool& operator=(const ScannerPool&) = delete;

    // False when the pool already runs or a thread cannot be started.
    bool Start(uint32_t thread_count, void* context);
    // Waits for running jobs and callers inside RunBeside, abandons queued jobs. After it
    // returns nothing of the pool runs. Must not be called from a scanner thread.
    void Stop();
    bool IsRunning();
    // The context given to Start; false when the pool is not running.
    bool RunningContext(void** context);
    bool IsScannerThread();

    // False (the job untouched) when the pool is not running.
    bool Submit(std::shared_ptr<ScannerJob> job);

    // Runs fn(context) on the calling thread while the pool runs, so that Stop waits for it.
    // False when the pool is not running.
    template <typename Fn>
    bool RunBeside(Fn&& fn) {
        void* context = nullptr;
        if (!EnterBeside(&context)) return false;
        fn(context);
        LeaveBeside();
        return true;
    }

private:
    void WorkerLoop(uint32_t thread_index);
    bool EnterBeside(void** context);
    void LeaveBeside();

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_running = false;
    void* m_context = nullptr;
    std::deque<std::shared_ptr<ScannerJob>> m_queue;
    std::vector<std::thread> m_workers;
    int m_beside = 0;
};

}  // namespace qor_flt
