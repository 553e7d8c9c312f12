#pragma once
#include <windows.h>

// Holds a slim reader/writer lock in shared mode for its lifetime.
class SharedSrwGuard {
public:
    explicit SharedSrwGuard(SRWLOCK* lock) : m_lock(lock) { AcquireSRWLockShared(m_lock); }
    ~SharedSrwGuard() { ReleaseSRWLockShared(m_lock); }
    SharedSrwGuard(const SharedSrwGuard&) = delete;
    SharedSrwGuard& operator=(const SharedSrwGuard&) = delete;

private:
    SRWLOCK* m_lock;
};

// Holds a slim reader/writer lock in exclusive mode for its lifetime.
class ExclusiveSrwGuard {
public:
    explicit ExclusiveSrwGuard(SRWLOCK* lock) : m_lock(lock) { AcquireSRWLockExclusive(m_lock); }
    ~ExclusiveSrwGuard() { ReleaseSRWLockExclusive(m_lock); }
    ExclusiveSrwGuard(const ExclusiveSrwGuard&) = delete;
    ExclusiveSrwGuard& operator=(const ExclusiveSrwGuard&) = delete;

private:
    SRWLOCK* m_lock;
};
