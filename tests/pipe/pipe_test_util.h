#pragma once
// Helpers shared by the pipe tests that run under Windows: raw pipe clients and scratch files.
#include <windows.h>

#include <cstdint>
#include <string>
#include <thread>

#include "pipe/oasvc_pipe_names.h"
#include "win_handles.h"

// A framed length field followed by nothing.
std::string FrameLengthBytes(uint32_t length);

// Opens the pipe in message read mode, retrying while it is busy or not yet there, for up to
// timeout_ms. INVALID_HANDLE_VALUE when it never opened.
HANDLE ConnectWithRetry(const char* pipe_name, DWORD timeout_ms);
// Writes each message as one pipe message. False when a write fails.
bool WriteMessages(HANDLE pipe, const std::string* messages, size_t count);
// Reads one framed reply; false when none arrives (the server closed the connection).
bool ReadFramedReply(HANDLE pipe, std::string* reply);

// One request on the command pipe, retrying while all instances are busy. Returns the
// OasvcClientPipe::Exchange result; *reply holds the reply text on success.
int32_t RequestWithRetry(const std::string& text, std::string* reply);

// Serves one connection on a pipe of its own: notes the bytes that arrive, the request frame and
// the impersonation level the client allows, answers a whole request frame with `reply`, and
// disconnects. Gives up after ten seconds without a client.
class RecordingServer {
public:
    explicit RecordingServer(std::string reply, const char* pipe_name = OASVC_COMMAND_PIPE_NAME);
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    // Waits until the connection has ended; the notes below are read after it.
    void Finish();
    const std::string& request() const { return m_request; }
    uint32_t bytes_received() const { return m_bytes; }
    // A SECURITY_IMPERSONATION_LEVEL, or -1 when the client could not be impersonated.
    int impersonation_level() const { return m_level; }

private:
    void Serve();

    std::string m_reply;
    FileHandle m_instance;
    std::string m_request;
    uint32_t m_bytes = 0;
    int m_level = -1;
    std::thread m_thread;
};

// A connected server end, on a pipe of its own, whose client opened the pipe as the suite's
// clients do: identification only.
struct ConnectedPipe {
    ConnectedPipe();
    FileHandle server;
    FileHandle client;
    bool connected;
};

// Whether this system holds a pipe server to the impersonation level its client allows (false
// only when a server is seen to get more). Wine (8 and 10) grants impersonation whatever the
// client allows, so tests of the level that the product's clients allow run only where this holds.
bool PipeServerGetsNoMoreThanTheLevelAClientAllows();

// A folder of its own under the temporary folder, removed with its files.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Creates a small file and returns its full path.
    std::string MakeFile(const std::string& name);
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};
