#include "flush_watchdog.h"

#include <process.h>

#include <algorithm>

#include "common/annotated_locks.h"

namespace {

// A cancel can come before the flush it is meant for has started; it is repeated at this pace
// for as long as that flush is watched.
const DWORD kRecancelMs = 10;

// Milliseconds from now until ms after tick; 0 once that has passed.
DWORD RemainingMs(DWORD now, DWORD tick, DWORD ms) {
    const DWORD elapsed = now - tick;
    return elapsed >= ms ? 0 : ms - elapsed;
}

}  // namespace

KernelHandle DuplicateThisThread() {
    KernelHandle self;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), self.Out(),
                         0, FALSE, DUPLICATE_SAME_ACCESS)) {
        self.Release();  // what a failed call left there is no handle
    }
    return self;
}

FlushWatchdog::FlushWatchdog() = default;

FlushWatchdog::~FlushWatchdog() {
    HANDLE thread;
    {
        ExclusiveSrwGuard guard(&m_lock);
        m_ending = true;
        thread = m_thread.Get();
    }
    WakeAllConditionVariable(&m_changed);
    // The owner closes the handle once the thread is gone.
    if (thread == nullptr) return;
    WaitForSingleObject(thread, INFINITE);
}

bool FlushWatchdog::Flush(HANDLE pipe, DWORD timeout_ms, HANDLE this_thread) {
    Watch watch{this_thread, GetTickCount(), timeout_ms, nullptr};
    KernelHandle own_thread;
    if (this_thread == nullptr) {
        own_thread = DuplicateThisThread();
        if (!own_thread.IsValid()) return false;
        watch.thread = own_thread.Get();
    }
    bool watched = false;
    bool wake = false;
    {
        ExclusiveSrwGuard guard(&m_lock);
        if (StartLocked()) {
            watch.next = m_watches;
            m_watches = &watch;
            watched = true;
            // A wake costs the thread a switch on every flush; it is needed only when the
            // thread would look later than this flush's time runs out.
            const DWORD now = GetTickCount();
            wake = m_wake_ms == INFINITE || RemainingMs(now, m_wake_tick, m_wake_ms) >
                                                RemainingMs(now, watch.start_tick, timeout_ms);
        }
    }
    bool flushed = false;
    if (watched) {
        if (wake) WakeConditionVariable(&m_changed);
        flushed = FlushFileBuffers(pipe) != 0;
        Remove(&watch);
    }
    return flushed;
}

void FlushWatchdog::Stop() {
    {
        ExclusiveSrwGuard guard(&m_lock);
        m_stopping = true;
    }
    WakeAllConditionVariable(&m_changed);
}

void FlushWatchdog::Remove(Watch* watch) {
    ExclusiveSrwGuard guard(&m_lock);
    for (Watch** link = &m_watches; *link != nullptr; link = &(*link)->next) {
        if (*link == watch) {
            *link = watch->next;
            return;
        }
    }
}

bool FlushWatchdog::StartLocked() {
    if (m_thread.Get() != nullptr) return true;
    if (m_ending) return false;
    m_thread.Reset(
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ThreadProc, this, 0, nullptr)));
    // The new thread looks at the watches as soon as it runs.
    m_wake_tick = GetTickCount();
    m_wake_ms = 0;
    return m_thread.Get() != nullptr;
}

unsigned __stdcall FlushWatchdog::ThreadProc(void* watchdog) {
    static_cast<FlushWatchdog*>(watchdog)->Run();
    return 0;
}

void FlushWatchdog::Run() {
    ExclusiveSrwGuard guard(&m_lock);
    while (!m_ending) {
        // Under the lock: a watched thread leaves its entry only with the lock held, so a cancel
        // never reaches one that has gone on to other I/O.
        m_wake_ms = CancelDueLocked();
        m_wake_tick = GetTickCount();
        m_lock.Wait(&m_changed, m_wake_ms);
        // Awake, and about to look again.
        m_wake_ms = 0;
    }
}

DWORD FlushWatchdog::CancelDueLocked() {
    const DWORD now = GetTickCount();
    DWORD next = INFINITE;
    for (const Watch* watch = m_watches; watch != nullptr; watch = watch->next) {
        const DWORD remaining = RemainingMs(now, watch->start_tick, watch->timeout_ms);
        if (m_stopping || remaining == 0) {
            CancelSynchronousIo(watch->thread);
            next = std::min(next, kRecancelMs);
        } else {
            next = std::min(next, remaining);
        }
    }
    return next;
}
