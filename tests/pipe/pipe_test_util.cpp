#include "pipe_test_util.h"

#include <cstdio>

#include "oasvc_client_pipe.h"
#include "pipe_frame.h"
#include "pipe_handle_stream.h"

std::string FrameLengthBytes(uint32_t length) {
    unsigned char field[4];
    EncodeFrameLength(length, field);
    return std::string(reinterpret_cast<char*>(field), 4);
}

HANDLE ConnectWithRetry(const char* pipe_name, DWORD timeout_ms) {
    DWORD start = GetTickCount();
    while (GetTickCount() - start < timeout_ms) {
        HANDLE pipe = CreateFileA(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
            return pipe;
        }
        if (!WaitNamedPipeA(pipe_name, 100)) Sleep(20);
    }
    return INVALID_HANDLE_VALUE;
}

bool WriteMessages(HANDLE pipe, const std::string* messages, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        DWORD written = 0;
        if (!WriteFile(pipe, messages[i].data(), static_cast<DWORD>(messages[i].size()), &written,
                       nullptr)) {
            return false;
        }
    }
    return true;
}

bool ReadFramedReply(HANDLE pipe, std::string* reply) {
    SyncPipeStream stream(pipe);
    char* body = nullptr;
    uint32_t length = 0;
    if (ReadPipeFrame(stream, &body, &length) != FrameResult::kOk) return false;
    reply->assign(body, length);
    delete[] body;
    return true;
}

int32_t RequestWithRetry(const std::string& text, std::string* reply) {
    DWORD start = GetTickCount();
    int32_t result = OASVC_CLIENT_NOT_OPENED;
    while (GetTickCount() - start < 15000) {
        char* body = nullptr;
        uint32_t length = 0;
        result = OasvcClientPipe::Exchange(OASVC_COMMAND_PIPE_NAME, text.c_str(),
                                           static_cast<uint32_t>(text.size() + 1), &body, &length);
        if (result == OASVC_CLIENT_OK) {
            reply->assign(body, length);
            delete[] body;
            return result;
        }
        if (result != OASVC_CLIENT_NOT_OPENED && result != OASVC_CLIENT_NO_PIPE) return result;
        Sleep(10);
    }
    return result;
}

ScratchFolder::ScratchFolder() {
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    static LONG counter = 0;
    char name[MAX_PATH];
    std::snprintf(name, sizeof name, "%sqor-pipe-test-%lu-%ld", base, GetCurrentProcessId(),
                  InterlockedIncrement(&counter));
    m_path = name;
    CreateDirectoryA(m_path.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder() {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((m_path + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            DeleteFileA((m_path + "\\" + found.cFileName).c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(m_path.c_str());
}

std::string ScratchFolder::MakeFile(const std::string& name) {
    std::string file = m_path + "\\" + name;
    HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(handle, "x", 1, &written, nullptr);
        CloseHandle(handle);
    }
    return file;
}
