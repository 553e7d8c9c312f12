#pragma once
// One connection of the command pipe, served: one framed request, read within the client's
// time; its command, run against the black list and the filter connection; one framed reply,
// which the client must keep taking; then the connection's end. Every path the request changed
// gets an event-log entry naming the client, queued after the reply.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "oasvc_pipe_reporting.h"
#include "pipe_decision_events.h"
#include "win_handles.h"

class BlackListManager;
class DeadlinePipeStream;
class FlushWatchdog;
class MiniDriverInterface;
class OasvcReply;

// What a server's sessions work with, the same for every connection; the pointers are lent and
// outlive every session.
struct OasvcPipeSessionContext {
    BlackListManager* black_list = nullptr;
    MiniDriverInterface* filter = nullptr;
    // How long the client may take to send its whole request, and to take each piece of its
    // reply.
    DWORD timeout_ms = 0;
    OasvcEventSink event_sink = nullptr;
    // How the serving thread stops impersonating the client.
    OasvcRevertFunction revert = &RevertToSelf;
    // Once set, waiting I/O ends at once.
    HANDLE stop_event = nullptr;
    // Bounds the flush of the reply.
    FlushWatchdog* flush_watchdog = nullptr;
};

class OasvcPipeSession {
public:
    // this_thread: a handle of the calling thread for the flush watchdog, or null (the watchdog
    // then makes one).
    OasvcPipeSession(const OasvcPipeSessionContext& context, FileHandle connection,
                     HANDLE this_thread);

    OasvcPipeSession(const OasvcPipeSession&) = delete;
    OasvcPipeSession& operator=(const OasvcPipeSession&) = delete;

    // Serves the connection once, then disconnects and closes it. False when the thread could
    // not stop impersonating the client: the connection ended without a reply, and the thread
    // must serve no one again.
    bool ServeConnection();

private:
    // Runs the request and replies; false, with no reply, as ServeConnection.
    bool Answer(std::unique_ptr<char[]> request, DeadlinePipeStream* stream);
    // Runs one request text (zero-terminated). 0 with *reply the reply text, or non-zero with
    // *reply empty; also when memory runs out. *changed: the paths the request changed, also
    // when it failed.
    int DispatchRequest(const char* text, OasvcReply* reply, std::vector<std::string>* changed);
    void WriteReply(DeadlinePipeStream* stream, int dispatched, OasvcReply reply);
    std::vector<OasvcDecisionEvent> MakeDecisions(const char* request,
                                                  const std::vector<std::string>& changed,
                                                  int dispatched);
    // Names the client's account (after the reply) and queues the entries.
    void PostDecisions(std::vector<OasvcDecisionEvent> decisions, const OasvcClientCapture& client);
    void Report(const wchar_t* message);

    const OasvcPipeSessionContext& m_context;
    FileHandle m_connection;
    const HANDLE m_this_thread;
};
