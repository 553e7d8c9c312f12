/*
 * Passes every lock attribute through one switch macro, so a single definition turns them all on
 * or off. Types are declared as capabilities, data is tied to them, and functions state what they
 * take, release or need; clang checks this at compile time, with no run-time cost.
 */
#pragma once
// Clang's thread-safety attributes (-Wthread-safety), empty for other compilers. The Windows
// sources are checked with clang through its MinGW target (tests/thread_safety); GCC builds
// them with the attributes gone.
#if defined(__clang__)
#define QOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QOR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QOR_THREAD_ANNOTATION(guarded_by(x))
// Covers the data a pointer points to; the pointer itself needs GUARDED_BY.
#define PT_GUARDED_BY(x) QOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QOR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, as in TRY_ACQUIRE(true).
#define TRY_ACQUIRE(...) QOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QOR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QOR_THREAD_ANNOTATION(lock_returned(x))
// Skips the function's own body only; callers are still held to its other attributes.
#define NO_THREAD_SAFETY_ANALYSIS QOR_THREAD_ANNOTATION(no_thread_safety_analysis)
