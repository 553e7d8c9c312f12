#pragma once
// PipeStream over a Windows pipe handle.
#include <windows.h>

#include "flush_watchdog.h"
#include "pipe_frame.h"
#include "win_handles.h"

// Blocking reads and writes on a handle opened without FILE_FLAG_OVERLAPPED.
class SyncPipeStream : public PipeStream {
public:
    explicit SyncPipeStream(HANDLE pipe) : m_pipe(pipe) {}
    PipeIo Write(const void* data, uint32_t size, uint32_t* written) override;
    PipeIo Read(void* data, uint32_t size, uint32_t* read) override;

private:
    HANDLE m_pipe;
};

// Reads and writes on a handle opened with FILE_FLAG_OVERLAPPED that give up, cancelling the
// operation, once the deadline has passed or the stop event is set.
class DeadlinePipeStream : public PipeStream {
public:
    DeadlinePipeStream(HANDLE pipe, HANDLE stop_event);

    DeadlinePipeStream(const DeadlinePipeStream&) = delete;
    DeadlinePipeStream& operator=(const DeadlinePipeStream&) = delete;

    // Every operation from now on must finish within timeout_ms of this call.
    void StartDeadline(DWORD timeout_ms);
    // From now on each operation must finish within timeout_ms of this call or of the last
    // operation that moved data, whichever came later.
    void StartIdleLimit(DWORD timeout_ms);
    PipeIo Write(const void* data, uint32_t size, uint32_t* written) override;
    PipeIo Read(void* data, uint32_t size, uint32_t* read) override;
    // Waits until the peer has read everything written (FlushFileBuffers), within the same
    // limits, which the watchdog enforces. False when it gave up or the flush failed.
    // this_thread as FlushWatchdog::Flush.
    bool Flush(FlushWatchdog& watchdog, HANDLE this_thread = nullptr);

private:
    // Completes an operation that ReadFile or WriteFile started.
    PipeIo Finish(BOOL started, OVERLAPPED* overlapped, uint32_t* done);
    DWORD RemainingMs() const;

    HANDLE m_pipe;
    HANDLE m_stop_event;
    KernelHandle m_io_event;
    DWORD m_start_tick;
    DWORD m_timeout_ms;
    bool m_renew_on_progress;
};

// Waits for an overlapped operation on `handle` to complete, for the stop event, or for
// timeout_ms; cancels it unless it completed. True when it completed (successfully or not);
// *done and *error then hold its byte count and error (0 for success).
bool WaitForOverlapped(HANDLE handle, OVERLAPPED* overlapped, HANDLE stop_event, DWORD timeout_ms,
                       DWORD* done, DWORD* error);
