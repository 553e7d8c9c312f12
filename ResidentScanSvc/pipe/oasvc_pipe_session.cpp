#include "oasvc_pipe_session.h"

#include <exception>
#include <string_view>
#include <utility>

#include "flush_watchdog.h"
#include "pipe_commands.h"
#include "pipe_frame.h"
#include "pipe_handle_stream.h"
#include "pipe_protocol.h"
#include "eventlog/svc_event_logger.h"

OasvcPipeSession::OasvcPipeSession(const OasvcPipeSessionContext& context, FileHandle connection,
                                   HANDLE this_thread)
    : m_context(context), m_connection(std::move(connection)), m_this_thread(this_thread) {}

bool OasvcPipeSession::ServeConnection() {
    DeadlinePipeStream stream(m_connection.Get(), m_context.stop_event);
    stream.StartDeadline(m_context.timeout_ms);
    char* body = nullptr;
    uint32_t length = 0;
    const bool read = ReadPipeFrame(stream, &body, &length) == FrameResult::kOk;
    std::unique_ptr<char[]> request(body);
    const bool serve_on = !read || Answer(std::move(request), &stream);
    DisconnectNamedPipe(m_connection.Get());
    m_connection.Reset();
    return serve_on;
}

bool OasvcPipeSession::Answer(std::unique_ptr<char[]> request, DeadlinePipeStream* stream) {
    OasvcReply reply;
    std::vector<std::string> changed;
    const int dispatched = DispatchRequest(request.get(), &reply, &changed);
    std::vector<OasvcDecisionEvent> decisions = MakeDecisions(request.get(), changed, dispatched);
    request.reset();
    // Who sent it is taken while connected; naming the account waits until after the reply.
    OasvcClientCapture client;
    if (!decisions.empty()) client = OasvcCaptureClient(m_connection.Get(), m_context.revert);
    if (client.m_reverted) {
        WriteReply(stream, dispatched, std::move(reply));
        stream->Flush(*m_context.flush_watchdog, m_this_thread);
    } else {
        // Still the client: this thread answers no one and ends.
        Report(
            L"Could not revert a pipe worker to the service's account; its connection "
            L"and its thread end");
    }
    PostDecisions(std::move(decisions), client);
    return client.m_reverted;
}

// Takes the reply, so that it is freed before the flush waits for the client.
void OasvcPipeSession::WriteReply(DeadlinePipeStream* stream, int dispatched, OasvcReply reply) {
    // A long reply may take long to read; only a reader that stops taking it is cut off.
    stream->StartIdleLimit(m_context.timeout_ms);
    if (dispatched == 0) {
        const std::string_view text = reply.Text();
        WritePipeFrame(*stream, text.data(), static_cast<uint32_t>(text.size()));
    } else {
        WritePipeFrame(*stream, REPLY_FAILED, 3);
    }
}

int OasvcPipeSession::DispatchRequest(const char* text, OasvcReply* reply,
                                      std::vector<std::string>* changed) {
    OasvcMiniDriverCommands filter(m_context.filter);
    OasvcCommandHandler handler(m_context.black_list,
                                m_context.filter != nullptr ? &filter : nullptr);
    int result = 1;
    try {
        result = handler.DispatchRequest(text, reply);
    } catch (const std::exception&) {
        // Memory running out fails this request, never the service.
        reply->Clear();
    }
    try {
        *changed = handler.ChangedPaths();
    } catch (const std::exception&) {
        changed->clear();
    }
    return result;
}

std::vector<OasvcDecisionEvent> OasvcPipeSession::MakeDecisions(
    const char* request, const std::vector<std::string>& changed, int dispatched) {
    try {
        return OasvcMakeDecisionEvents(request, changed, dispatched == 0);
    } catch (const std::exception&) {
        // Memory running out loses the entries, never the request.
        return {};
    }
}

void OasvcPipeSession::PostDecisions(std::vector<OasvcDecisionEvent> decisions,
                                     const OasvcClientCapture& client) {
    if (decisions.empty()) return;
    try {
        const std::wstring account =
            client.m_reverted ? OasvcAccountName(client) : OASVC_UNKNOWN_ACCOUNT;
        for (OasvcDecisionEvent& event : decisions) {
            OasvcAddClient(client.m_process_id, account, &event);
            SvcServiceEventLogger().PostDecision(event.m_id, std::move(event.m_inserts));
        }
    } catch (const std::exception&) {
        // Memory running out loses the entries, never the request.
    }
}

void OasvcPipeSession::Report(const wchar_t* message) {
    if (m_context.event_sink != nullptr) m_context.event_sink(message, true);
}
