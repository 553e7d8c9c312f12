#pragma once
// Bounds FlushFileBuffers on a pipe, which waits for the peer to read everything and has no time
// limit of its own: one thread of the watchdog's cancels every flush that outlasts its time or a
// stop. Registering costs no kernel object, and the thread is woken only when it would otherwise
// wake after the new flush's time, so a flush costs little more than the call.
#include <windows.h>

#include "common/annotated_locks.h"
#include "win_handles.h"

// A handle of the calling thread, for Flush's this_thread; null when none could be made.
KernelHandle DuplicateThisThread();

class FlushWatchdog {
public:
    FlushWatchdog();
    // Ends the watchdog's thread. No Flush may still be running.
    ~FlushWatchdog();

    FlushWatchdog(const FlushWatchdog&) = delete;
    FlushWatchdog& operator=(const FlushWatchdog&) = delete;

    // FlushFileBuffers(pipe) on the calling thread, cancelled once timeout_ms have passed or
    // after Stop. False when it was cut off or failed, or when the watchdog's thread could not
    // start (then nothing is flushed). this_thread: a handle of the calling thread, open until
    // Flush returns, which a thread that flushes often keeps; without one, the watchdog makes
    // one for this flush.
    bool Flush(HANDLE pipe, DWORD timeout_ms, HANDLE this_thread = nullptr);
    // From now on every flush, running or to come, is cut off at once.
    void Stop();

private:
    // Lives on the flushing thread's stack: watching allocates nothing.
    struct Watch {
        HANDLE thread;
        DWORD start_tick;
        DWORD timeout_ms;
        Watch* next;
    };

    static unsigned __stdcall ThreadProc(void* watchdog);
    void Run();
    bool StartLocked() REQUIRES(m_lock);
    // Cancels every flush that is due; the time until the next one falls due.
    DWORD CancelDueLocked() REQUIRES(m_lock);
    void Remove(Watch* watch);

    SrwLock m_lock;
    CONDITION_VARIABLE m_changed = CONDITION_VARIABLE_INIT;
    // The watches themselves are guarded by m_lock too.
    Watch* m_watches GUARDED_BY(m_lock) = nullptr;
    KernelHandle m_thread GUARDED_BY(m_lock);
    // When the thread next looks at the watches by itself: from m_wake_tick, m_wake_ms later
    // (INFINITE: only when woken).
    DWORD m_wake_tick GUARDED_BY(m_lock) = 0;
    DWORD m_wake_ms GUARDED_BY(m_lock) = 0;
    bool m_stopping GUARDED_BY(m_lock) = false;
    bool m_ending GUARDED_BY(m_lock) = false;
};
