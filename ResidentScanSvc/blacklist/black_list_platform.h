#pragma once
// What the black list model needs of the system besides a clock: a recursive lock and a check
// that a listed path names something on disk. On Windows the lock is a critical section, which
// callers may also use directly; the native build (sanitizers, fuzzing) uses a mutex.
#ifdef _WIN32
#include <windows.h>
using BlackListCriticalSection = CRITICAL_SECTION;
inline void BlackListInitLock(CRITICAL_SECTION* lock) { InitializeCriticalSection(lock); }
inline void BlackListDeleteLock(CRITICAL_SECTION* lock) { DeleteCriticalSection(lock); }
inline void BlackListEnterLock(CRITICAL_SECTION* lock) { EnterCriticalSection(lock); }
inline void BlackListLeaveLock(CRITICAL_SECTION* lock) { LeaveCriticalSection(lock); }
#else
#include <mutex>
using BlackListCriticalSection = std::recursive_mutex;
inline void BlackListInitLock(std::recursive_mutex*) {}
inline void BlackListDeleteLock(std::recursive_mutex*) {}
inline void BlackListEnterLock(std::recursive_mutex* lock) { lock->lock(); }
inline void BlackListLeaveLock(std::recursive_mutex* lock) { lock->unlock(); }
#endif

// True when the path names a file or folder, with the answer a FindFirstFileA search for it
// gives: wildcard characters act as patterns, a folder counts. Safe from any thread.
bool BlackListPathExists(const char* path);

#ifdef _WIN32
// The reference answer: one FindFirstFileA search. BlackListPathExists gives the same answer for
// every kind of path, faster for plain ones.
bool BlackListSearchFinds(const char* path);
#endif
