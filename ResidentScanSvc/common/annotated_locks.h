#pragma once
// The service's locks as capabilities that clang's thread-safety analysis checks, with their
// scoped holders. Each wraps the system's or the library's lock unchanged; only the compiler
// learns which lock a function takes, releases or needs (thread_annotations.h).
//
// Waits on a condition take no predicate: a predicate is a lambda of its own, which the analysis
// cannot see is called under the lock, so callers loop on their condition instead.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "thread_annotations.h"

#ifdef _WIN32
#include <windows.h>
#endif

// A std::mutex, whose library declares no capability.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }

    // As changed.wait: gives the mutex up until woken (or spuriously), then holds it again.
    void Wait(std::condition_variable* changed) REQUIRES(this) {
        std::unique_lock<std::mutex> held(m_mutex, std::adopt_lock);
        changed->wait(held);
        held.release();
    }
    // As changed.wait_for.
    template <typename Rep, typename Period>
    std::cv_status WaitFor(std::condition_variable* changed,
                           const std::chrono::duration<Rep, Period>& time) REQUIRES(this) {
        std::unique_lock<std::mutex> held(m_mutex, std::adopt_lock);
        const std::cv_status status = changed->wait_for(held, time);
        held.release();
        return status;
    }
    // As changed.wait_until.
    template <typename Clock, typename Duration>
    std::cv_status WaitUntil(std::condition_variable* changed,
                             const std::chrono::time_point<Clock, Duration>& time) REQUIRES(this) {
        std::unique_lock<std::mutex> held(m_mutex, std::adopt_lock);
        const std::cv_status status = changed->wait_until(held, time);
        held.release();
        return status;
    }

private:
    std::mutex m_mutex;
};

// Holds a Mutex for its lifetime; Unlock and Lock let it go and take it again in between.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex->Lock(); }
    ~MutexLock() RELEASE() {
        if (m_held) m_mutex->Unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() {
        m_mutex->Unlock();
        m_held = false;
    }
    void Lock() ACQUIRE() {
        m_mutex->Lock();
        m_held = true;
    }

private:
    Mutex* m_mutex;
    bool m_held = true;
};

// A recursive lock made and ended by explicit calls, as the service's objects with a lock do
// (InitializeLock): a critical section on Windows, a recursive mutex natively (the sanitizer and
// fuzzing builds of Windows-free code).
class CAPABILITY("mutex") CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

#ifdef _WIN32
    void Initialize() { InitializeCriticalSection(&m_section); }
    void Delete() { DeleteCriticalSection(&m_section); }
    void Enter() ACQUIRE() { EnterCriticalSection(&m_section); }
    bool TryEnter() TRY_ACQUIRE(true) { return TryEnterCriticalSection(&m_section) != FALSE; }
    void Leave() RELEASE() { LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION m_section = {};
#else
    void Initialize() {}
    void Delete() {}
    void Enter() ACQUIRE() { m_section.lock(); }
    bool TryEnter() TRY_ACQUIRE(true) { return m_section.try_lock(); }
    void Leave() RELEASE() { m_section.unlock(); }

private:
    std::recursive_mutex m_section;
#endif
};

// Holds a CriticalSection for its lifetime.
class SCOPED_CAPABILITY CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CriticalSection* section) ACQUIRE(section) : m_section(section) {
        m_section->Enter();
    }
    ~CriticalSectionGuard() RELEASE() { m_section->Leave(); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    CriticalSection* m_section;
};

#ifdef _WIN32
// A slim reader/writer lock.
class CAPABILITY("mutex") SrwLock {
public:
    SrwLock() = default;
    SrwLock(const SrwLock&) = delete;
    SrwLock& operator=(const SrwLock&) = delete;

    void Lock() ACQUIRE() { AcquireSRWLockExclusive(&m_lock); }
    void Unlock() RELEASE() { ReleaseSRWLockExclusive(&m_lock); }
    bool TryLock() TRY_ACQUIRE(true) { return TryAcquireSRWLockExclusive(&m_lock) != FALSE; }
    void LockShared() ACQUIRE_SHARED() { AcquireSRWLockShared(&m_lock); }
    void UnlockShared() RELEASE_SHARED() { ReleaseSRWLockShared(&m_lock); }

    // As SleepConditionVariableSRW in exclusive mode: gives the lock up until changed is woken
    // or timeout_ms pass, then holds it again. FALSE on a time-out.
    BOOL Wait(CONDITION_VARIABLE* changed, DWORD timeout_ms) REQUIRES(this) {
        return SleepConditionVariableSRW(changed, &m_lock, timeout_ms, 0);
    }
    // One wait of a loop bounded by limit_ms from begun (GetTickCount, wrapping): waits as Wait
    // for the rest of that time; false, without waiting, once it has passed. The caller's loop
    // checks its own condition between two calls.
    bool WaitWithin(CONDITION_VARIABLE* changed, DWORD begun, DWORD limit_ms) REQUIRES(this) {
        const DWORD waited = GetTickCount() - begun;
        if (waited >= limit_ms) return false;
        Wait(changed, limit_ms - waited);
        return true;
    }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

// Holds a slim reader/writer lock in exclusive mode for its lifetime.
class SCOPED_CAPABILITY ExclusiveSrwGuard {
public:
    explicit ExclusiveSrwGuard(SrwLock* lock) ACQUIRE(lock) : m_lock(lock) { m_lock->Lock(); }
    ~ExclusiveSrwGuard() RELEASE() { m_lock->Unlock(); }
    ExclusiveSrwGuard(const ExclusiveSrwGuard&) = delete;
    ExclusiveSrwGuard& operator=(const ExclusiveSrwGuard&) = delete;

private:
    SrwLock* m_lock;
};

// Holds a slim reader/writer lock in shared mode for its lifetime.
class SCOPED_CAPABILITY SharedSrwGuard {
public:
    explicit SharedSrwGuard(SrwLock* lock) ACQUIRE_SHARED(lock) : m_lock(lock) {
        m_lock->LockShared();
    }
    ~SharedSrwGuard() RELEASE() { m_lock->UnlockShared(); }
    SharedSrwGuard(const SharedSrwGuard&) = delete;
    SharedSrwGuard& operator=(const SharedSrwGuard&) = delete;

private:
    SrwLock* m_lock;
};
#endif
