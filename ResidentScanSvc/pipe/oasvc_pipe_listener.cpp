#include "oasvc_pipe_listener.h"

#include <utility>

#include "oasvc_pipe_names.h"
#include "pipe_handle_stream.h"

namespace {

const DWORD kPipeBufferSize = 4096;
const DWORD kPipeDefaultTimeoutMs = 5000;

}  // namespace

OasvcPipeListener::OasvcPipeListener(DWORD max_instances, HANDLE stop_event)
    : m_max_instances(max_instances),
      m_stop_event(stop_event),
      m_connected_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_first_instance_made(false),
      m_event_sink(nullptr),
      m_last_create_error(0),
      m_last_create_foreign(false),
      m_backoff(OASVC_FIRST_RETRY_MS, OASVC_RETRY_CAP_MS),
      m_creation_failing(false) {}

void OasvcPipeListener::SetEventSink(OasvcEventSink sink) { m_event_sink = sink; }

int OasvcPipeListener::Claim() {
    int created = CreatePipeInstance();
    OasvcTrace("Creating pipe: %d\n", created);
    if (created == -2 || created == -3) ReportCreationFailure();
    return created;
}

int OasvcPipeListener::CreatePipeInstance() {
    if (m_instance.IsValid()) return -1;
    return CreateInstance(&m_instance);
}

int OasvcPipeListener::CreateInstance(FileHandle* instance) {
    const OwnedPipeSettings settings = {FILE_FLAG_OVERLAPPED,
                                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                        m_max_instances, kPipeBufferSize, kPipeDefaultTimeoutMs};
    // Holding the first instance keeps another process from squatting the name before us.
    OwnedPipeResult result =
        CreateOwnedPipeInstance(m_pipe_security, OASVC_COMMAND_PIPE_WIDE_NAME, settings,
                                !m_first_instance_made, instance, &m_last_create_error);
    m_last_create_foreign = result == OwnedPipeResult::kForeign;
    if (result == OwnedPipeResult::kForeign) return -3;
    if (result != OwnedPipeResult::kCreated) return -2;
    m_first_instance_made = true;
    return 0;
}

int OasvcPipeListener::WaitForClient() {
    if (!m_instance.IsValid()) return 0;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_connected_event.Get();
    ResetEvent(overlapped.hEvent);
    if (ConnectNamedPipe(m_instance.Get(), &overlapped)) return 1;
    DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return 1;
    if (error != ERROR_IO_PENDING) return 0;
    DWORD done = 0;
    bool completed =
        WaitForOverlapped(m_instance.Get(), &overlapped, m_stop_event, INFINITE, &done, &error);
    return completed && error == 0 ? 1 : 0;
}

int OasvcPipeListener::ClosePipeInstance() {
    if (!m_instance.IsValid()) return -1;
    // Closed here rather than by the owner: the caller hears whether the close failed.
    return CloseHandle(m_instance.Release()) ? 0 : -2;
}

FileHandle* OasvcPipeListener::Instance() { return m_instance.IsValid() ? &m_instance : nullptr; }

bool OasvcPipeListener::EnsureListening() {
    if (m_instance.IsValid()) return true;
    long created = CreatePipeInstance();
    OasvcTrace("Creating pipe: %ld\n", created);
    if (created != 0) {
        BackOff();
        return false;
    }
    ReportRecovery();
    return true;
}

void OasvcPipeListener::RecycleInstance(bool close) {
    if (!m_instance.IsValid()) return;
    if (close || !DisconnectNamedPipe(m_instance.Get())) ClosePipeInstance();
}

FileHandle OasvcPipeListener::MakeNextInstance() {
    FileHandle next;
    long created = CreateInstance(&next);
    OasvcTrace("Creating pipe: %ld\n", created);
    if (created != 0) {
        ReportCreationFailure();
    } else {
        ReportRecovery();
    }
    return next;
}

void OasvcPipeListener::ListenOn(FileHandle next) { m_instance = std::move(next); }

void OasvcPipeListener::ReportCreationFailure() {
    if (m_creation_failing) return;
    m_creation_failing = true;
    if (m_event_sink == nullptr) return;
    SetLastError(m_last_create_error);
    m_event_sink(m_last_create_foreign
                     ? L"The command pipe's name is held by another program, retrying"
                     : L"Could not create the command pipe, retrying",
                 true);
}

void OasvcPipeListener::BackOff() {
    ReportCreationFailure();
    WaitForSingleObject(m_stop_event, m_backoff.DelayMs());
    m_backoff.Lengthen();
}

void OasvcPipeListener::ReportRecovery() {
    m_backoff.Reset();
    if (!m_creation_failing) return;
    m_creation_failing = false;
    if (m_event_sink != nullptr) {
        SetLastError(0);
        m_event_sink(L"Command pipe listening again", false);
    }
}
