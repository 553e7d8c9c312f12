#include "svc_components.h"

#include <process.h>

#include "black_list_manager.h"
#include "mini_driver_interface.h"
#include "oasvc_client_pipe.h"
#include "oasvc_server_pipe.h"

int SvcStartPipeServer(OasvcServerPipe* server) {
    const uintptr_t thread =
        _beginthreadex(nullptr, 0, &OasvcServerPipe::ServerThreadProc, server, 0, nullptr);
    if (thread == 0 || thread == static_cast<uintptr_t>(-1)) return -1;
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return 0;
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
