#pragma once
// The command pipe's instances as the server thread sees them: the one that listens for a
// client, and the next one, made before a connected one is handed on, so that the name never has
// no instance of ours. Every instance is made with the service's security and checked to be ours;
// one that belongs to another process's pipe is closed unserved. A creation that fails is
// retried with growing delays and reported once per run of failures, and again when the pipe is
// served after all. Used by one thread at a time.
#include <windows.h>

#include "common/retry_backoff.h"
#include "oasvc_pipe_reporting.h"
#include "owned_pipe.h"
#include "win_handles.h"

// Delays between failed pipe creations: the first, doubled after each failure up to the cap.
constexpr DWORD OASVC_FIRST_RETRY_MS = 100;
constexpr DWORD OASVC_RETRY_CAP_MS = 3200;

class OasvcPipeListener {
public:
    // max_instances: of the pipe's name. stop_event (lent): once set, the waits for a client and
    // between retries end at once.
    OasvcPipeListener(DWORD max_instances, HANDLE stop_event);

    OasvcPipeListener(const OasvcPipeListener&) = delete;
    OasvcPipeListener& operator=(const OasvcPipeListener&) = delete;

    // Set before the first instance is made; without one, nothing is reported.
    void SetEventSink(OasvcEventSink sink);
    // Makes the first instance now, traced and, when it fails, reported. CreatePipeInstance's
    // results.
    int Claim();

    // 0 created; -1 an instance is already held; -2 the instance could not be created; -3 it
    // belonged to another process's pipe and was closed.
    int CreatePipeInstance();
    // 1 a client is connected; 0 no instance, the connect failed, or the stop event came first.
    int WaitForClient();
    // 0 closed; -1 no instance held; -2 the close failed. No instance is held afterwards.
    int ClosePipeInstance();
    // The instance held, for a worker to take from there; null when none is held.
    FileHandle* Instance();

    // Makes an instance to listen on when none is held; false after a failed creation, once
    // the retry delay has passed.
    bool EnsureListening();
    // The instance's client left before it was served: it listens again, or is closed when it
    // cannot or when close (a new one is made then).
    void RecycleInstance(bool close);
    // The instance to listen on once the connected one is handed on, traced and, when it fails,
    // reported as a creation is; invalid when it could not be made.
    FileHandle MakeNextInstance();
    // From now on next is the instance held (the connected one must be gone by then).
    void ListenOn(FileHandle next);

private:
    // One instance of the pipe, with the first-instance flag until one was made: 0, -2 or -3
    // as CreatePipeInstance.
    int CreateInstance(FileHandle* instance);
    // Reports a failed creation, once per run of failures.
    void ReportCreationFailure();
    // After a failed creation: reports it and waits the retry delay.
    void BackOff();
    void ReportRecovery();

    const DWORD m_max_instances;
    const HANDLE m_stop_event;
    FileHandle m_instance;
    // The server thread's connect waits, one at a time: one event for all of them.
    KernelHandle m_connected_event;
    // Read on the first instance and kept: every instance is made with it and checked against it.
    OwnedPipeSecurity m_pipe_security;
    bool m_first_instance_made;
    OasvcEventSink m_event_sink;
    DWORD m_last_create_error;
    bool m_last_create_foreign;
    RetryBackoff m_backoff;
    bool m_creation_failing;
};
