#pragma once
// What the black list model needs of the system besides a clock: a recursive lock and a check
// that a listed path names something on disk. The lock is a critical section on Windows and a
// recursive mutex in the native build (sanitizers, fuzzing); the compiler checks its use.
#ifdef _WIN32
#include <windows.h>
#endif

#include "common/annotated_locks.h"

using BlackListCriticalSection = CriticalSection;

// True when the path names a file or folder, with the answer a FindFirstFileA search for it
// gives: wildcard characters act as patterns, a folder counts. Safe from any thread.
bool BlackListPathExists(const char* path);

#ifdef _WIN32
// The reference answer: one FindFirstFileA search. BlackListPathExists gives the same answer for
// every kind of path, faster for plain ones.
bool BlackListSearchFinds(const char* path);
#endif
