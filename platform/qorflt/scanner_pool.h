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

    // False when the pool already runs or a thread cannot be started. Waits for a stop under
    // way to end first.
    bool Start(uint32_t thread_count, void* context);
    // Waits for running jobs and for callers inside RunBeside or on a RunOnOwnThread thread,
    // abandons queued jobs. After it returns nothing of the pool runs, except the caller itself
    // when it is such a callback and other callbacks that are inside Stop too. A second Stop
    // meanwhile waits for the first. Must not be called from a scanner thread.
    void Stop();
    bool IsRunning();
    bool IsScannerThread();

    // False (the job untouched) when the pool is not running.
    bool Submit(std::shared_ptr<ScannerJob> job);

    // Runs fn(context) on the calling thread while the pool runs, so that Stop waits for it.
    // False when the pool is not running.
    template <typename Fn>
    bool RunBeside(Fn&& fn) {
        void* context = nullptr;
        if (!EnterBeside(&context)) return false;
        BesideScope scope(this);
        fn(context);
        return true;
    }

    // Runs fn(context) on a new thread of its own while the pool runs, so that Stop waits for
    // it (unless fn calls Stop itself). False when the pool is not running or no thread starts.
    template <typename Fn>
    bool RunOnOwnThread(Fn fn) {
        void* context = nullptr;
        if (!EnterBeside(&context)) return false;
        try {
            std::thread([this, fn, context] {
                BesideScope scope(this);
                fn(context);
            }).detach();
        } catch (...) {
            LeaveBeside();
            return false;
        }
        return true;
    }

private:
    // Marks the thread as a callback beside the pool, and leaves the pool when it ends.
    class BesideScope {
    public:
        explicit BesideScope(ScannerPool* pool);
        ~BesideScope();
        BesideScope(const BesideScope&) = delete;
        BesideScope& operator=(const BesideScope&) = delete;

    private:
        ScannerPool* m_pool;
        const ScannerPool* m_outer;
    };

    void WorkerLoop(uint32_t thread_index);
    bool EnterBeside(void** context);
    void LeaveBeside();

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_running = false;
    void* m_context = nullptr;
    std::deque<std::shared_ptr<ScannerJob>> m_queue;
    std::vector<std::thread> m_workers;
    bool m_stopping = false;
    int m_beside = 0;          // callers inside RunBeside or on a RunOnOwnThread thread
    int m_beside_in_stop = 0;  // those of them that are inside Stop
};

}  // namespace qor_flt
