/*
 * Carries PipeStream reads and writes over Windows pipe handles, either blocking or overlapped
 * with a time limit and a stop event. An overlapped operation is started with the stream's one
 * event, then waited for, and cancelled when time runs out or the stop event is set. That event
 * and the tick fields are shared by all operations of a stream, so only one may run at a time.
 */
#include "pipe_handle_stream.h"

namespace {

PipeIo MapResult(BOOL ok, DWORD error) {
    if (ok) return PipeIo::kOk;
    return error == ERROR_MORE_DATA ? PipeIo::kMoreData : PipeIo::kFailed;
}

}  // namespace

PipeIo SyncPipeStream::Write(const void* data, uint32_t size, uint32_t* written) {
    DWORD done = 0;
    BOOL ok = WriteFile(m_pipe, data, size, &done, nullptr);
    *written = done;
    // The last error means something only after a failure, so it is not read on success.
    return MapResult(ok, ok ? 0 : GetLastError());
}

PipeIo SyncPipeStream::Read(void* data, uint32_t size, uint32_t* read) {
    DWORD done = 0;
    BOOL ok = ReadFile(m_pipe, data, size, &done, nullptr);
    *read = done;
    return MapResult(ok, ok ? 0 : GetLastError());
}

bool WaitForOverlapped(HANDLE handle, OVERLAPPED* overlapped, HANDLE stop_event, DWORD timeout_ms,
                       DWORD* done, DWORD* error) {
    HANDLE waits[2] = {overlapped->hEvent, stop_event};
    DWORD count = stop_event != nullptr ? 2 : 1;
    // When both are signalled the lowest index is returned, so a completed operation wins over the
    // stop event.
    DWORD woken = WaitForMultipleObjects(count, waits, FALSE, timeout_ms);
    if (woken != WAIT_OBJECT_0) CancelIoEx(handle, overlapped);
    // Always collect the operation, so the OVERLAPPED is no longer in use when we return.
    BOOL ok = GetOverlappedResult(handle, overlapped, done, TRUE);
    *error = ok ? 0 : GetLastError();
    // The operation may finish just before the cancel reaches it; any outcome other than aborted
    // then still counts as completed, so its data is not lost.
    return woken == WAIT_OBJECT_0 || *error != ERROR_OPERATION_ABORTED;
}

// The time limit starts at 0, so every read, write or flush fails until StartDeadline or
// StartIdleLimit is called.
DeadlinePipeStream::DeadlinePipeStream(HANDLE pipe, HANDLE stop_event)
    : m_pipe(pipe),
      m_stop_event(stop_event),
      m_io_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_start_tick(GetTickCount()),
      m_timeout_ms(0),
      m_renew_on_progress(false) {}

void DeadlinePipeStream::StartDeadline(DWORD timeout_ms) {
    m_start_tick = GetTickCount();
    m_timeout_ms = timeout_ms;
    m_renew_on_progress = false;
}

void DeadlinePipeStream::StartIdleLimit(DWORD timeout_ms) {
    StartDeadline(timeout_ms);
    // Set after StartDeadline, which clears it.
    m_renew_on_progress = true;
}

DWORD DeadlinePipeStream::RemainingMs() const {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    DWORD elapsed = GetTickCount() - m_start_tick;
    return elapsed >= m_timeout_ms ? 0 : m_timeout_ms - elapsed;
}

PipeIo DeadlinePipeStream::Write(const void* data, uint32_t size, uint32_t* written) {
    *written = 0;
    // Checked up front too: operations that complete at once never reach a wait.
    if (m_io_event.Get() == nullptr || RemainingMs() == 0) return PipeIo::kFailed;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_io_event.Get();
    // Clears the signal of the previous operation, which would end this wait at once.
    ResetEvent(m_io_event.Get());
    return Finish(WriteFile(m_pipe, data, size, nullptr, &overlapped), &overlapped, written);
}

PipeIo DeadlinePipeStream::Read(void* data, uint32_t size, uint32_t* read) {
    *read = 0;
    if (m_io_event.Get() == nullptr || RemainingMs() == 0) return PipeIo::kFailed;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_io_event.Get();
    ResetEvent(m_io_event.Get());
    return Finish(ReadFile(m_pipe, data, size, nullptr, &overlapped), &overlapped, read);
}

PipeIo DeadlinePipeStream::Finish(BOOL started, OVERLAPPED* overlapped, uint32_t* done) {
    DWORD error = started ? 0 : GetLastError();
    // ERROR_MORE_DATA is let through because the first part of the message has arrived; its byte
    // count is still to be collected.
    if (!started && error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return PipeIo::kFailed;
    DWORD transferred = 0;
    if (!WaitForOverlapped(m_pipe, overlapped, m_stop_event, RemainingMs(), &transferred, &error)) {
        return PipeIo::kFailed;
    }
    *done = transferred;
    // Under an idle limit only moved bytes restart the clock; an operation that transfers nothing
    // does not extend it.
    if (m_renew_on_progress && transferred > 0) m_start_tick = GetTickCount();
    return MapResult(error == 0, error);
}

bool DeadlinePipeStream::Flush(FlushWatchdog& watchdog, HANDLE this_thread) {
    // The stop event is polled without waiting, so a flush is not begun once stopping has been
    // asked for.
    if (m_io_event.Get() == nullptr || RemainingMs() == 0 ||
        (m_stop_event != nullptr && WaitForSingleObject(m_stop_event, 0) == WAIT_OBJECT_0)) {
        return false;
    }
    return watchdog.Flush(m_pipe, RemainingMs(), this_thread);
}
