/*
 * Gives pipe tests both ends of a Windows named pipe and a place for scratch files. On the client
 * side, free functions open a pipe, write raw messages and read back framed replies, retrying
 * while the pipe is not ready. On the server side, a worker thread serves one connection and
 * leaves its notes in members, which may be read only after Finish has joined that thread. Serving
 * and the probe of the system's impersonation behaviour share one helper, which works only once
 * something has been read from the client.
 */
#include "pipe_test_util.h"

#include <cstdio>

#include "pipe/oasvc_client_pipe.h"
#include "pipe/pipe_frame.h"
#include "pipe/pipe_handle_stream.h"

std::string FrameLengthBytes(uint32_t length) {
    unsigned char field[4];
    // The field may hold zero bytes, so the string is built with an explicit count and not as a C
    // string.
    EncodeFrameLength(length, field);
    return std::string(reinterpret_cast<char*>(field), 4);
}

ConnectedPipe::ConnectedPipe() {
    const char* name = "\\\\.\\pipe\\QorDecisionIdentityTest";
    // The name is fixed and allows one instance, so a second ConnectedPipe cannot be set up while
    // the first is alive.
    server.Reset(CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_WAIT, 1, 64,
                                  64, 0, nullptr));
    client.Reset(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    DWORD done = 0;
    // One byte fits the 64-byte pipe buffer, so a single thread can write it and then read it
    // without blocking. If either end failed to open, the write or read fails and connected is
    // false.
    char byte = 'x';
    // Impersonation needs a message read first.
    connected = WriteFile(client.Get(), &byte, 1, &done, nullptr) &&
                ReadFile(server.Get(), &byte, 1, &done, nullptr);
}

HANDLE ConnectWithRetry(const char* pipe_name, DWORD timeout_ms) {
    DWORD start = GetTickCount();
    // Unsigned subtraction keeps the elapsed time right when the tick count wraps. A timeout of 0
    // returns without one attempt.
    while (GetTickCount() - start < timeout_ms) {
        HANDLE pipe = CreateFileA(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            // A client handle starts in byte read mode whatever the pipe's type, so message mode
            // has to be set after opening.
            DWORD mode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
            return pipe;
        }
        // WaitNamedPipeA fails at once when no such pipe exists, so the sleep keeps the loop from
        // spinning. A wait begun just before the limit may overrun it slightly.
        if (!WaitNamedPipeA(pipe_name, 100)) Sleep(20);
    }
    return INVALID_HANDLE_VALUE;
}

bool WriteMessages(HANDLE pipe, const std::string* messages, size_t count) {
    // Stops at the first failure, with the earlier messages already written. A count of 0
    // succeeds.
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
        // The size is one more than the text's, so the terminating NUL travels with the request.
        result = OasvcClientPipe::Exchange(OASVC_COMMAND_PIPE_NAME, text.c_str(),
                                           static_cast<uint32_t>(text.size() + 1), &body, &length);
        if (result == OASVC_CLIENT_OK) {
            reply->assign(body, length);
            delete[] body;
            return result;
        }
        // Only these two results are tried again. Any other is final, so a request that may have
        // reached a server is not repeated.
        if (result != OASVC_CLIENT_NOT_OPENED && result != OASVC_CLIENT_NO_PIPE) return result;
        Sleep(10);
    }
    return result;
}

namespace {

int ImpersonationLevelOfClient(HANDLE instance) {
    if (!ImpersonateNamedPipeClient(instance)) return -1;
    int level = -1;
    KernelHandle token;
    // TRUE checks access as the process and not as the impersonated client; a thread impersonating
    // at identification level could not open its own token otherwise.
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.Out())) {
        SECURITY_IMPERSONATION_LEVEL value;
        DWORD size = 0;
        if (GetTokenInformation(token.Get(), TokenImpersonationLevel, &value, sizeof value,
                                &size)) {
            level = value;
        }
    }
    // Reached on each path after a successful impersonation, also when the token query failed;
    // without it the thread would go on running as the client.
    RevertToSelf();
    return level;
}

// Counts what it reads.
class CountingStream : public PipeStream {
public:
    explicit CountingStream(PipeStream* inner) : m_inner(inner) {}
    PipeIo Write(const void* data, uint32_t size, uint32_t* written) override {
        return m_inner->Write(data, size, written);
    }
    PipeIo Read(void* data, uint32_t size, uint32_t* read) override {
        PipeIo result = m_inner->Read(data, size, read);
        // Adds the count whatever the result, so the inner stream has to set *read on a failure
        // too.
        bytes += *read;
        return result;
    }
    uint32_t bytes = 0;

private:
    // Not owned; the wrapped stream must outlive this one.
    PipeStream* m_inner;
};

}  // namespace

// The pipe exists before the constructor returns, so a client may connect at once. The thread is
// the last member declared, so the notes it writes are initialised before Serve starts.
RecordingServer::RecordingServer(std::string reply, const char* pipe_name)
    : m_reply(std::move(reply)),
      m_instance(CreateNamedPipeA(pipe_name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                  4096, 0, nullptr)),
      m_thread([this] { Serve(); }) {}

RecordingServer::~RecordingServer() { Finish(); }

void RecordingServer::Finish() {
    // The check makes a second call harmless, such as the destructor's after an explicit Finish.
    // Destroying a thread that is still joinable would end the process.
    if (m_thread.joinable()) m_thread.join();
}

void RecordingServer::Serve() {
    if (m_instance.Get() == INVALID_HANDLE_VALUE) return;
    const HANDLE instance = m_instance.Get();
    bool ok = false;
    DWORD error = 0;
    {
        const KernelHandle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED overlapped = {};
        overlapped.hEvent = connected.Get();
        ok = ConnectNamedPipe(instance, &overlapped) != 0;
        error = ok ? 0 : GetLastError();
        // An overlapped connect normally reports that it is pending; the wait then decides the
        // outcome. The event must live until that wait has ended, hence the enclosing block.
        if (error == ERROR_IO_PENDING) {
            DWORD done = 0;
            ok = WaitForOverlapped(instance, &overlapped, nullptr, 10000, &done, &error) &&
                 error == 0;
        }
    }
    // ERROR_PIPE_CONNECTED means the client opened the pipe before ConnectNamedPipe was called,
    // which is a success.
    if (ok || error == ERROR_PIPE_CONNECTED) {
        DeadlinePipeStream pipe(instance, nullptr);
        pipe.StartDeadline(10000);
        CountingStream stream(&pipe);
        unsigned char field[4];
        uint32_t got = 0;
        if (stream.Read(field, sizeof field, &got) != PipeIo::kFailed && got == 4) {
            // Impersonation needs something read from the client first.
            m_level = ImpersonationLevelOfClient(instance);
            uint32_t length = static_cast<uint32_t>(DecodeFrameLength(field));
            // A length of 0 or above the limit gives an empty body, which is neither recorded nor
            // answered.
            std::string body(length <= PIPE_FRAME_MAX_LENGTH ? length : 0, '\0');
            uint32_t received = 0;
            while (received < body.size() &&
                   stream.Read(&body[received], static_cast<uint32_t>(body.size() - received),
                               &got) != PipeIo::kFailed) {
                received += got;
            }
            if (!body.empty() && received == body.size()) {
                m_request = body;
                WritePipeFrame(stream, m_reply.data(), static_cast<uint32_t>(m_reply.size()));
                FlushWatchdog watchdog;
                // Disconnecting discards what the client has not read yet, so the reply is flushed
                // first.
                pipe.Flush(watchdog);
            }
        }
        m_bytes = stream.bytes;
        // Whatever the client sends after giving up counts too.
        char rest[64];
        while (stream.Read(rest, sizeof rest, &got) != PipeIo::kFailed) m_bytes += got;
        DisconnectNamedPipe(instance);
    }
    // Frees the pipe's only instance, so that the next server can use the same name.
    m_instance.Reset();
}

bool PipeServerGetsNoMoreThanTheLevelAClientAllows() {
    char name[64];
    snprintf(name, sizeof name, "\\\\.\\pipe\\qor-level-probe-%lu", GetCurrentProcessId());
    const FileHandle server(CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                             1, 64, 64, 0, nullptr));
    // A probe that cannot be set up lets the test run and show what is wrong.
    if (!server.IsValid()) return true;
    const FileHandle client(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING,
                                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    // Identification is 1 and impersonation 2, so a token of level 2 makes the result false. The
    // starting value, and -1 from a failed impersonation, make it true.
    int level = SecurityIdentification;
    if (client.IsValid()) {
        // A server impersonates only after it has read from the pipe.
        char byte = 0;
        DWORD done = 0;
        if (WriteFile(client.Get(), &byte, 1, &done, nullptr) &&
            ReadFile(server.Get(), &byte, 1, &done, nullptr)) {
            level = ImpersonationLevelOfClient(server.Get());
        }
    }
    // Only a level shown to be higher skips: a failed impersonation lets the test run and fail.
    return level <= SecurityIdentification;
}

ScratchFolder::ScratchFolder() {
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    static LONG counter = 0;
    char name[MAX_PATH];
    // GetTempPathA ends its path with a backslash, so the format adds none. The process id
    // separates test processes and the counter separates folders within one.
    std::snprintf(name, sizeof name, "%sqor-pipe-test-%lu-%ld", base, GetCurrentProcessId(),
                  InterlockedIncrement(&counter));
    m_path = name;
    CreateDirectoryA(m_path.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder() {
    WIN32_FIND_DATAA found;
    const FindHandle search(FindFirstFileA((m_path + "\\*").c_str(), &found));
    if (search.IsValid()) {
        do {
            // RemoveDirectoryA removes only an empty folder, so the files go first. The entries
            // "." and ".." are tried too, and those deletions simply fail.
            DeleteFileA((m_path + "\\" + found.cFileName).c_str());
        } while (FindNextFileA(search.Get(), &found));
    }
    RemoveDirectoryA(m_path.c_str());
}

std::string ScratchFolder::MakeFile(const std::string& name) {
    std::string file = m_path + "\\" + name;
    const FileHandle handle(CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.IsValid()) {
        DWORD written = 0;
        WriteFile(handle.Get(), "x", 1, &written, nullptr);
    }
    // The path is returned even when the file could not be created. The handle closes on return,
    // so the file can be opened or deleted afterwards.
    return file;
}
