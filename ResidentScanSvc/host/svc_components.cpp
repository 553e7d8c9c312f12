#include "svc_components.h"

#include "black_list_manager.h"
#include "mini_driver_interface.h"
#include "oasvc_client_pipe.h"
#include "oasvc_server_pipe.h"
#include "svc_event_log.h"

namespace {

// A command pipe that cannot be served, and its recovery, reach the event log.
void ReportPipeEvent(const wchar_t* message, bool error) {
    SvcReportEvent(message, error ? SVC_EVENT_ERROR : SVC_EVENT_SUCCESS);
}

}  // namespace

// The server counts its thread from before it runs, so a stop right after the start still waits
// for it instead of freeing the server under it.
int SvcStartPipeServer(OasvcServerPipe* server) {
    if (server == nullptr) return -1;
    return server->StartServerThread();
}

SvcServiceComponents::~SvcServiceComponents() {
    DestroyFilter();
    DestroyPipeServer();
    DestroyClientPipe();
    DestroyBlackList();
}

void SvcServiceComponents::Build() {
    m_black_list = new BlackListManager();
    m_black_list->InitializeLock();
    m_black_list->LoadFromFile(BLACK_LIST_FILE_NAME);

    m_client_pipe = new OasvcClientPipe();
    m_client_pipe->InitializeLock();

    m_filter = new MiniDriverInterface();
    m_filter->SetBlackList(m_black_list);
    m_filter->SetClientPipe(m_client_pipe);

    m_server = new OasvcServerPipe();
    m_server->SetBlackList(m_black_list);
    m_server->SetMiniDriverInterface(m_filter);
    m_server->SetEventSink(&ReportPipeEvent);
}

int32_t SvcServiceComponents::StartFilter() { return m_filter->Start(); }

int SvcServiceComponents::StartPipeServer() { return SvcStartPipeServer(m_server); }

int32_t SvcServiceComponents::StopFilter() { return m_filter->Stop(); }

void SvcServiceComponents::StopPipeServer() { m_server->Stop(); }

int32_t SvcServiceComponents::SaveBlackList() {
    return m_black_list->SaveToFile(BLACK_LIST_FILE_NAME);
}

void SvcServiceComponents::DestroyFilter() {
    delete m_filter;
    m_filter = nullptr;
}

void SvcServiceComponents::DestroyPipeServer() {
    delete m_server;
    m_server = nullptr;
}

void SvcServiceComponents::DestroyClientPipe() {
    delete m_client_pipe;
    m_client_pipe = nullptr;
}

void SvcServiceComponents::DestroyBlackList() {
    delete m_black_list;
    m_black_list = nullptr;
}
