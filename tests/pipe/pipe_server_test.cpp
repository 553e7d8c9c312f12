// The command pipe server over real pipes: concurrency, refusals, silent clients and stopping.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <io.h>
#include <process.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blacklist/black_list_manager.h"
#include "filter/mini_driver_interface.h"
#include "pipe/oasvc_client_pipe.h"
#include "pipe/oasvc_server_pipe.h"
#include "pipe/owned_pipe.h"
#include "pipe/pipe_handle_stream.h"
#include "pipe_test_util.h"
#include "win_handles.h"

namespace {

const char kListed[] = "C:\\listed.exe";

// Sends what the process writes to standard output to a file until Finish.
class StdoutCapture {
public:
    StdoutCapture() : m_file(std::tmpfile()) {
        std::fflush(stdout);
        m_saved = _dup(_fileno(stdout));
        _dup2(_fileno(m_file), _fileno(stdout));
    }
    std::string Finish() {
        std::fflush(stdout);
        _dup2(m_saved, _fileno(stdout));
        _close(m_saved);
        std::rewind(m_file);
        std::string text;
        char buffer[256];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) text.append(buffer, got);
        std::fclose(m_file);
        return text;
    }

private:
    FILE* m_file;
    int m_saved;
};

size_t CountLines(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        if (at == 0 || text[at - 1] == '\n') ++count;
    }
    return count;
}

class ServerTest : public testing::Test {
protected:
    void SetUp() override {
        list.InitializeLock();
        ASSERT_EQ(list.AddEntry(kListed, "T.L"), 0);
        server.reset(new OasvcServerPipe());
        server->SetBlackList(&list);
        server->SetClientTimeout(1500);
    }

    void StartServer() {
        thread = reinterpret_cast<HANDLE>(_beginthreadex(
            nullptr, 0, &OasvcServerPipe::ServerThreadProc, server.get(), 0, nullptr));
        ASSERT_NE(thread, nullptr);
    }

    void TearDown() override {
        server.reset();
        if (thread != nullptr) {
            EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
            CloseHandle(thread);
        }
    }

    // Connections that send nothing and hold their instance.
    std::vector<HANDLE> ConnectSilentClients(int count) {
        std::vector<HANDLE> clients;
        for (int i = 0; i < count; ++i) {
            HANDLE client = ConnectWithRetry(OASVC_COMMAND_PIPE_NAME, 10000);
            EXPECT_NE(client, INVALID_HANDLE_VALUE) << i;
            clients.push_back(client);
        }
        return clients;
    }

    BlackListManager list;
    std::unique_ptr<OasvcServerPipe> server;
    HANDLE thread = nullptr;
};

TEST_F(ServerTest, TenClientsAtOnceAllGetReplies) {
    StartServer();
    std::vector<std::string> replies(10);
    std::vector<int32_t> results(10, -100);
    std::vector<std::thread> clients;
    for (int i = 0; i < 10; ++i) {
        clients.emplace_back(
            [&, i] { results[i] = RequestWithRetry("%@6%@" + std::string(kListed), &replies[i]); });
    }
    for (std::thread& client : clients) client.join();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(results[i], OASVC_CLIENT_OK) << i;
        EXPECT_EQ(replies[i], "%@0%@T.L") << i;
    }
}

// With every worker busy, one more instance still listens: the pipe's name is never without an
// instance of the server's. Its client waits for a free worker; only the client after it finds
// no instance.
TEST_F(ServerTest, BusyWorkersLeaveOneInstanceListeningAndRecoverAfterSilentClientsAreDropped) {
    StdoutCapture capture;
    server->SetClientTimeout(3000);
    StartServer();
    std::vector<HANDLE> silent = ConnectSilentClients(10);

    // No assertion may end the test while standard output is captured.
    EXPECT_TRUE(WaitNamedPipeA(OASVC_COMMAND_PIPE_NAME, 1000)) << "no instance while all busy";
    HANDLE waiting = CreateFileA(OASVC_COMMAND_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(waiting, INVALID_HANDLE_VALUE);
    if (waiting != INVALID_HANDLE_VALUE) silent.push_back(waiting);
    char* body = nullptr;
    uint32_t length = 0;
    const char request[] = "%@6%@C:\\listed.exe";
    EXPECT_EQ(
        OasvcClientPipe::Exchange(OASVC_COMMAND_PIPE_NAME, request, sizeof request, &body, &length),
        OASVC_CLIENT_NOT_OPENED);

    // Each silent client is disconnected once its time is up: its read fails.
    for (HANDLE client : silent) {
        char byte;
        DWORD got = 0;
        EXPECT_FALSE(ReadFile(client, &byte, 1, &got, nullptr));
        CloseHandle(client);
    }
    std::string reply;
    EXPECT_EQ(RequestWithRetry(request, &reply), OASVC_CLIENT_OK);
    EXPECT_EQ(reply, "%@0%@T.L");
    server.reset();
    // One line when a client waits for a worker and one when a worker frees up; no retries.
    std::string trace = capture.Finish();
    EXPECT_EQ(CountLines(trace, "All pipe instances busy\n"), 1u) << trace;
    EXPECT_EQ(CountLines(trace, "A pipe instance is free again\n"), 1u) << trace;
    EXPECT_EQ(CountLines(trace, "Creating pipe: -2\n"), 0u) << trace;
}

TEST_F(ServerTest, MalformedRequestsAreClosedWithoutReplyOrAnsweredWithFailure) {
    StartServer();
    struct Case {
        std::vector<std::string> messages;
        bool replied;
        std::string reply;
    };
    std::string padded("%@6%@C:\\listed.exe\0", 19);
    padded.resize(6000, 'p');  // one message longer than a read piece
    const Case cases[] = {
        {{FrameLengthBytes(0)}, false, ""},
        {{FrameLengthBytes(0xA00001)}, false, ""},
        {{FrameLengthBytes(0xFFFFFFFF)}, false, ""},
        {{FrameLengthBytes(10), "%@6"}, false, ""},  // stalls mid-body
        {{FrameLengthBytes(3), "%@8"}, true, "%@1"},
        {{FrameLengthBytes(1), std::string(1, '\0')}, true, "%@1"},
        {{FrameLengthBytes(6000), padded}, true, "%@0%@T.L"},
    };
    for (const Case& c : cases) {
        HANDLE client = ConnectWithRetry(OASVC_COMMAND_PIPE_NAME, 10000);
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(WriteMessages(client, c.messages.data(), c.messages.size()));
        std::string reply;
        EXPECT_EQ(ReadFramedReply(client, &reply), c.replied) << c.messages[0].size();
        EXPECT_EQ(reply, c.reply);
        CloseHandle(client);
    }
}

TEST_F(ServerTest, ClientThatNeverTakesItsReplyIsStillDisconnected) {
    StartServer();
    HANDLE client = ConnectWithRetry(OASVC_COMMAND_PIPE_NAME, 10000);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    const std::string request[] = {FrameLengthBytes(4), std::string("%@4", 4)};
    ASSERT_TRUE(WriteMessages(client, request, 2));
    DWORD start = GetTickCount();
    DWORD waiting = 0;
    while (PeekNamedPipe(client, nullptr, 0, nullptr, &waiting, nullptr) &&
           GetTickCount() - start < 20000) {
        Sleep(50);
    }
    EXPECT_FALSE(PeekNamedPipe(client, nullptr, 0, nullptr, &waiting, nullptr));
    CloseHandle(client);
    std::string reply;
    EXPECT_EQ(RequestWithRetry("%@6%@" + std::string(kListed), &reply), OASVC_CLIENT_OK);
}

TEST_F(ServerTest, FailureReplyIsFramedWithLengthThree) {
    StartServer();
    HANDLE client = ConnectWithRetry(OASVC_COMMAND_PIPE_NAME, 10000);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    const std::string messages[] = {FrameLengthBytes(4), std::string("%@10", 4)};
    ASSERT_TRUE(WriteMessages(client, messages, 2));
    char field[8];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(client, field, sizeof field, &got, nullptr));
    EXPECT_EQ(std::string(field, got), FrameLengthBytes(3));
    ASSERT_TRUE(ReadFile(client, field, sizeof field, &got, nullptr));
    EXPECT_EQ(std::string(field, got), "%@1");
    CloseHandle(client);
}

TEST_F(ServerTest, StopWakesServerWaitingForClient) {
    StartServer();
    DWORD start = GetTickCount();
    while (!WaitNamedPipeA(OASVC_COMMAND_PIPE_NAME, 100) && GetTickCount() - start < 10000)
        Sleep(10);
    server->Stop();
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    HANDLE late = CreateFileA(OASVC_COMMAND_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(late, INVALID_HANDLE_VALUE);
    if (late != INVALID_HANDLE_VALUE) CloseHandle(late);
}

TEST_F(ServerTest, DestroyingWhileClientsAreConnectedWaitsForTheirWorkers) {
    server->SetClientTimeout(60000);  // only the stop can end these connections in time
    StartServer();
    std::vector<HANDLE> silent = ConnectSilentClients(4);
    server.reset();
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    for (HANDLE client : silent) {
        char byte;
        DWORD got = 0;
        EXPECT_FALSE(ReadFile(client, &byte, 1, &got, nullptr));
        CloseHandle(client);
    }
}

// A request held inside its worker until the test lets it go, as one whose engine call does not
// return: the revert after the client's capture is the one step of a request a test can hold.
HANDLE g_request_inside = nullptr;
HANDLE g_request_release = nullptr;

BOOL WINAPI HeldRevert() {
    SetEvent(g_request_inside);
    WaitForSingleObject(g_request_release, INFINITE);
    return RevertToSelf();
}

TEST_F(ServerTest, ABoundedStopSaysWhenARequestIsLeftInside) {
    const KernelHandle inside(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const KernelHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_request_inside = inside.Get();
    g_request_release = release.Get();
    // Never started: a remove changes the list whatever the driver says.
    MiniDriverInterface filter;
    server.reset(new OasvcServerPipe(&HeldRevert));
    server->SetBlackList(&list);
    server->SetMiniDriverInterface(&filter);
    StartServer();
    std::string reply;
    // A change, whose audit captures the client's account and so reverts.
    std::thread client([&] { RequestWithRetry("%@9%@" + std::string(kListed), &reply); });
    ASSERT_EQ(WaitForSingleObject(inside.Get(), 10000), WAIT_OBJECT_0);
    // The worker cannot leave before the release below, however long the wait.
    EXPECT_FALSE(server->StopWithin(100));
    SetEvent(release.Get());
    EXPECT_TRUE(server->StopWithin(10000)) << "the request ended once let go";
    client.join();
}

TEST_F(ServerTest, OnlyLocalSystemAndAdministratorsAreAllowed) {
    StartServer();
    HANDLE client = ConnectWithRetry(OASVC_COMMAND_PIPE_NAME, 10000);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);
    std::vector<WELL_KNOWN_SID_TYPE> allowed;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        PSID sid = &ace->SidStart;
        for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
            if (IsWellKnownSid(sid, type)) allowed.push_back(type);
        }
    }
    EXPECT_TRUE(IsPipeOwnedByThisProcess(client));
    EXPECT_EQ(dacl->AceCount, 2u);
    EXPECT_EQ(allowed,
              (std::vector<WELL_KNOWN_SID_TYPE>{WinLocalSystemSid, WinBuiltinAdministratorsSid}));
    LocalFree(descriptor);
    CloseHandle(client);
}

TEST_F(ServerTest, TracesEachStepOnStandardOutput) {
    StdoutCapture capture;
    StartServer();
    std::string reply;
    EXPECT_EQ(RequestWithRetry("%@6%@" + std::string(kListed), &reply), OASVC_CLIENT_OK);
    DWORD start = GetTickCount();
    while (!WaitNamedPipeA(OASVC_COMMAND_PIPE_NAME, 100) && GetTickCount() - start < 10000)
        Sleep(10);
    server.reset();  // the thread is waiting for its next client
    std::string trace = capture.Finish();
    // The next instance is made before the client is handed over.
    EXPECT_EQ(trace,
              "Creating pipe: 0\n"
              "Waiting for connections: 1\n"
              "Creating pipe: 0\n"
              "Serving client: 0\n"
              "Waiting for connections: 0\n");
}

// The first instance is made before the server thread runs, as the service does at its start: a
// client that comes meanwhile keeps its connection and is answered once the thread runs, from the
// list as it is by then.
TEST_F(ServerTest, ClaimedPipeKeepsEarlyClientsUntilTheServerRuns) {
    list.Clear();  // not loaded yet
    ASSERT_EQ(server->ClaimPipe(), 0);
    // Connected and sent before the server thread exists.
    HANDLE client = ConnectWithRetry(OASVC_COMMAND_PIPE_NAME, 10000);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    const std::string body = "%@6%@" + std::string(kListed);
    const std::string request[] = {FrameLengthBytes(static_cast<uint32_t>(body.size() + 1)),
                                   std::string(body.c_str(), body.size() + 1)};
    EXPECT_TRUE(WriteMessages(client, request, 2));
    DWORD waiting = 0;
    EXPECT_TRUE(PeekNamedPipe(client, nullptr, 0, nullptr, &waiting, nullptr));
    EXPECT_EQ(waiting, 0u) << "answered before the server ran";
    ASSERT_EQ(list.AddEntry(kListed, "T.L"), 0);  // loaded
    StartServer();
    std::string reply;
    EXPECT_TRUE(ReadFramedReply(client, &reply));
    EXPECT_EQ(reply, "%@0%@T.L");
    CloseHandle(client);
}

TEST_F(ServerTest, ClientsThatCloseAtOnceLeaveNoInstanceBehind) {
    StartServer();
    for (int i = 0; i < 15; ++i) {
        HANDLE client = ConnectWithRetry(OASVC_COMMAND_PIPE_NAME, 10000);
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << i;
        CloseHandle(client);
    }
    std::string reply;
    EXPECT_EQ(RequestWithRetry("%@6%@" + std::string(kListed), &reply), OASVC_CLIENT_OK);
}

TEST_F(ServerTest, DestroyingRightAfterStartWaitsForTheThreadToRun) {
    for (int i = 0; i < 25; ++i) {
        std::unique_ptr<OasvcServerPipe> quick(new OasvcServerPipe());
        quick->SetBlackList(&list);
        ASSERT_EQ(quick->StartServerThread(), 0);
        quick.reset();  // the thread may not have begun yet
    }
    StartServer();  // the pipe name is free again
    std::string reply;
    EXPECT_EQ(RequestWithRetry("%@6%@" + std::string(kListed), &reply), OASVC_CLIENT_OK);
}

struct ReportedEvent {
    std::wstring message;
    bool error;
    DWORD last_error;
};

std::mutex g_events_lock;
std::vector<ReportedEvent> g_events;

void RecordEvent(const wchar_t* message, bool error) {
    DWORD last_error = GetLastError();
    std::lock_guard<std::mutex> guard(g_events_lock);
    g_events.push_back({message, error, last_error});
}

std::vector<ReportedEvent> Events() {
    std::lock_guard<std::mutex> guard(g_events_lock);
    return g_events;
}

bool WaitForEvents(size_t count, DWORD timeout_ms) {
    DWORD start = GetTickCount();
    while (Events().size() < count) {
        if (GetTickCount() - start > timeout_ms) return false;
        Sleep(10);
    }
    return true;
}

// Another process's pipe of the same name, made before the server's. With room for one instance
// it keeps the server from making any (on Windows the first-instance flag refuses any squatter;
// Wine does not enforce that flag, but it refuses a pipe beyond the name's instance limit). With
// room for more, an instance the server makes joins the squatter's pipe and takes its security,
// whose owner is not the server's user.
class Squatter {
public:
    explicit Squatter(DWORD max_instances = 1, const char* security = nullptr) {
        LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
        if (security != nullptr) {
            EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
                security, SDDL_REVISION_1, descriptor.Out(), nullptr));
        }
        SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor.Get(), FALSE};
        m_pipe.Reset(CreateNamedPipeA(OASVC_COMMAND_PIPE_NAME, PIPE_ACCESS_DUPLEX,
                                      PIPE_TYPE_BYTE | PIPE_WAIT, max_instances, 4096, 4096, 0,
                                      descriptor.IsValid() ? &attributes : nullptr));
    }
    bool holds() const { return m_pipe.Get() != INVALID_HANDLE_VALUE; }
    void Leave() { m_pipe.Reset(); }

private:
    FileHandle m_pipe;
};

// Administrators as owner: a squatter on Windows may name that group, never the service's user.
const char kSquatterSecurity[] = "O:BAD:(A;;GA;;;WD)";

struct SquatCase {
    const char* name;
    DWORD max_instances;
    const char* security;
    const wchar_t* event;
};

const SquatCase kSquatCases[] = {
    {"room for one", 1, nullptr, L"Could not create the command pipe, retrying"},
    {"room for many, another owner", 10, kSquatterSecurity,
     L"The command pipe's name is held by another program, retrying"},
};

TEST_F(ServerTest, SquattedNameIsNeverServedReportedOnceRetriedAndRecoveredFrom) {
    server->SetEventSink(&RecordEvent);
    for (const SquatCase& c : kSquatCases) {
        SCOPED_TRACE(c.name);
        g_events.clear();
        std::unique_ptr<Squatter> squatter(new Squatter(c.max_instances, c.security));
        ASSERT_TRUE(squatter->holds());
        // No assertion may end the case while standard output is captured.
        StdoutCapture capture;
        EXPECT_NE(server->ClaimPipe(), 0);
        StartServer();
        EXPECT_TRUE(WaitForEvents(1, 10000));
        // Several retries fail meanwhile; the failure is reported once, and a client finds no
        // pipe of the server's.
        Sleep(1000);
        HANDLE client = CreateFileA(OASVC_COMMAND_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(client, INVALID_HANDLE_VALUE);
        if (client != INVALID_HANDLE_VALUE) {
            EXPECT_FALSE(IsPipeOwnedByThisProcess(client));
            CloseHandle(client);
        }
        squatter.reset();
        std::string reply;
        EXPECT_EQ(RequestWithRetry("%@6%@" + std::string(kListed), &reply), OASVC_CLIENT_OK);
        EXPECT_EQ(reply, "%@0%@T.L");
        EXPECT_TRUE(WaitForEvents(2, 5000));
        server.reset(new OasvcServerPipe());
        EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        CloseHandle(thread);
        thread = nullptr;
        server->SetBlackList(&list);
        server->SetEventSink(&RecordEvent);
        std::string trace = capture.Finish();
        EXPECT_EQ(CountLines(trace, "Waiting for connections: 1\n"), 1u) << trace;

        std::vector<ReportedEvent> events = Events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_TRUE(events[0].error);
        EXPECT_NE(events[0].last_error, 0u);
        EXPECT_EQ(events[0].message, c.event);
        EXPECT_FALSE(events[1].error);
        EXPECT_EQ(events[1].message, L"Command pipe listening again");
    }
}

TEST_F(ServerTest, StopEndsTheRetriesPromptly) {
    Squatter squatter;
    ASSERT_TRUE(squatter.holds());
    StartServer();
    // Long enough for the delay between retries to have grown to its cap.
    Sleep(OASVC_RETRY_CAP_MS + 500);
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD start = GetTickCount();
    server->Stop();
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_LT(GetTickCount() - start, OASVC_RETRY_CAP_MS / 2);
}

// A reply longer than a few pipe buffers, taken by a reader that pauses before each piece.
class SlowReaderTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        server->SetClientTimeout(500);
        for (int i = 0; i < 200; ++i) {
            std::string file = folder.MakeFile(std::string(150, 'f') + std::to_string(i));
            ASSERT_EQ(list.AddEntry(file.c_str(), "T.Slow"), 0);
        }
        StartServer();
        ASSERT_EQ(RequestWithRetry("%@4", &expected), OASVC_CLIENT_OK);
        ASSERT_GT(expected.size(), 8 * 4096u);
    }

    // Reads the reply a piece at a time with a pause before each, up to `pieces` pieces.
    // Returns what arrived.
    std::string ReadSlowly(HANDLE client, size_t pieces) {
        std::string received;
        char buffer[4096];
        DWORD got = 0;
        for (size_t i = 0; i < pieces; ++i) {
            Sleep(250);
            if (!ReadFile(client, buffer, sizeof buffer, &got, nullptr) &&
                GetLastError() != ERROR_MORE_DATA) {
                break;
            }
            received.append(buffer, got);
        }
        return received;
    }

    HANDLE SendList() {
        HANDLE client = ConnectWithRetry(OASVC_COMMAND_PIPE_NAME, 10000);
        const std::string request[] = {FrameLengthBytes(4), std::string("%@4", 4)};
        EXPECT_TRUE(WriteMessages(client, request, 2));
        return client;
    }

    ScratchFolder folder;
    std::string expected;
};

TEST_F(SlowReaderTest, ReaderThatKeepsTakingPiecesGetsTheWholeReply) {
    HANDLE client = SendList();
    std::string received = ReadSlowly(client, 1000);
    CloseHandle(client);
    std::string whole = FrameLengthBytes(static_cast<uint32_t>(expected.size())) + expected;
    EXPECT_EQ(received.size(), whole.size());
    EXPECT_TRUE(received == whole);
}

TEST_F(SlowReaderTest, ReaderThatStopsIsCutOffAndItsWorkerFreed) {
    HANDLE client = SendList();
    std::string received = ReadSlowly(client, 3);
    EXPECT_FALSE(received.empty());
    DWORD start = GetTickCount();
    DWORD waiting = 0;
    while (PeekNamedPipe(client, nullptr, 0, nullptr, &waiting, nullptr) &&
           GetTickCount() - start < 20000) {
        Sleep(50);
    }
    EXPECT_FALSE(PeekNamedPipe(client, nullptr, 0, nullptr, &waiting, nullptr));
    CloseHandle(client);
    // Every worker serves again: ten clients at once.
    std::vector<std::string> replies(10);
    std::vector<std::thread> clients;
    for (int i = 0; i < 10; ++i) {
        clients.emplace_back([&, i] { RequestWithRetry("%@4", &replies[i]); });
    }
    for (std::thread& each : clients) each.join();
    for (const std::string& reply : replies) EXPECT_TRUE(reply == expected);
}

TEST_F(ServerTest, ServerThreadRefusesNullArgument) {
    EXPECT_EQ(OasvcServerPipe::ServerThreadProc(nullptr), 1u);
}

TEST_F(ServerTest, StepsReportMisuse) {
    EXPECT_EQ(server->ClosePipeInstance(), -1);
    EXPECT_EQ(server->HandOverClient(), -1);
    EXPECT_EQ(server->WaitForClient(), 0);
    ASSERT_EQ(server->CreatePipeInstance(), 0);
    EXPECT_EQ(server->CreatePipeInstance(), -1);
    EXPECT_EQ(server->ClosePipeInstance(), 0);
}

// A peer that always has data ready must not keep a worker beyond its time: the limit holds even
// for operations that would complete at once.
TEST(DeadlinePipeStream, ExpiredDeadlineRefusesEvenReadyData) {
    const char name[] = "\\\\.\\pipe\\QorDeadlineTest";
    HANDLE server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                     4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    const std::string messages[] = {"ready", "ready"};
    ASSERT_TRUE(WriteMessages(client, messages, 2));

    DeadlinePipeStream stream(server, nullptr);
    char buffer[16];
    uint32_t got = 0;
    stream.StartDeadline(0);
    EXPECT_EQ(stream.Read(buffer, sizeof buffer, &got), PipeIo::kFailed);
    EXPECT_EQ(stream.Write("x", 1, &got), PipeIo::kFailed);
    stream.StartDeadline(5000);
    EXPECT_EQ(stream.Read(buffer, sizeof buffer, &got), PipeIo::kOk);
    EXPECT_EQ(std::string(buffer, got), "ready");
    CloseHandle(client);
    CloseHandle(server);
}

// A flush waits for the peer to read; the watchdog ends one whose peer never reads, at its time
// or at a stop, also a stop that came before the flush began.
TEST(FlushWatchdog, EndsAFlushWhosePeerDoesNotRead) {
    struct Case {
        const char* name;
        bool peer_reads;
        DWORD timeout_ms;
        bool stop_before;
        bool stop_during;
        bool flushed;
    };
    const Case cases[] = {
        {"peer reads", true, 10000, false, false, true},
        {"time runs out", false, 300, false, false, false},
        {"stopped before", false, 600000, true, false, false},
        {"stopped during", false, 600000, false, true, false},
    };
    const char name[] = "\\\\.\\pipe\\QorFlushWatchdogTest";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                         4096, 4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        HANDLE client =
            CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        DeadlinePipeStream stream(server, nullptr);
        stream.StartDeadline(5000);
        uint32_t written = 0;
        ASSERT_EQ(stream.Write("reply", 5, &written), PipeIo::kOk);

        FlushWatchdog watchdog;
        if (c.stop_before) watchdog.Stop();
        std::atomic<int> flushed{-1};
        std::thread flusher([&] { flushed = watchdog.Flush(server, c.timeout_ms) ? 1 : 0; });
        if (c.peer_reads) {
            char buffer[16];
            DWORD got = 0;
            EXPECT_TRUE(ReadFile(client, buffer, sizeof buffer, &got, nullptr));
        }
        if (c.stop_during) {
            Sleep(200);
            watchdog.Stop();
        }
        for (int waited = 0; flushed < 0 && waited < 20000; waited += 10) Sleep(10);
        EXPECT_EQ(flushed, c.flushed ? 1 : 0) << "-1: the flush never ended";
        CloseHandle(client);  // also ends a flush that is still waiting
        flusher.join();
        CloseHandle(server);
    }
}

size_t ThreadsOfThisProcess() {
    FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    size_t count = 0;
    for (BOOL more = Thread32First(snapshot.Get(), &entry); more;
         more = Thread32Next(snapshot.Get(), &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    return count;
}

// The watchdog's thread sleeps until the first watched flush's time runs out; a flush that comes
// later with less time must still be cut off at its own time, not at the earlier flush's.
TEST(FlushWatchdog, ShorterFlushAfterALongOneEndsAtItsOwnTime) {
    struct StalledPipe {
        HANDLE server = INVALID_HANDLE_VALUE;
        HANDLE client = INVALID_HANDLE_VALUE;
    };
    const char* const names[] = {"\\\\.\\pipe\\QorFlushWatchdogLong",
                                 "\\\\.\\pipe\\QorFlushWatchdogShort"};
    StalledPipe pipes[2];
    for (int i = 0; i < 2; ++i) {
        pipes[i].server = CreateNamedPipeA(names[i], PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                           4096, 4096, 0, nullptr);
        ASSERT_NE(pipes[i].server, INVALID_HANDLE_VALUE);
        pipes[i].client = CreateFileA(names[i], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(pipes[i].client, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(pipes[i].server, "reply", 5, &written, nullptr));
    }
    FlushWatchdog watchdog;
    std::atomic<int> long_flushed{-1};
    const size_t threads_before = ThreadsOfThisProcess();
    std::thread long_flusher([&] { long_flushed = watchdog.Flush(pipes[0].server, 30000); });
    // The watchdog's thread is started by the first flush it watches, as that flush is entered,
    // and then sleeps for that flush's time: the flusher's thread and the watchdog's are there.
    for (int waited = 0; ThreadsOfThisProcess() < threads_before + 2 && waited < 10000;
         waited += 10) {
        Sleep(10);
    }
    ASSERT_GE(ThreadsOfThisProcess(), threads_before + 2) << "the long flush is not watched";
    Sleep(10);
    const DWORD start = GetTickCount();
    const bool short_flushed = watchdog.Flush(pipes[1].server, 300);
    const DWORD took = GetTickCount() - start;
    EXPECT_FALSE(short_flushed);
    // Far below the long flush's 30 s; the rest is Wine's scheduling on a busy machine.
    EXPECT_LT(took, 10000u);
    EXPECT_EQ(long_flushed, -1);
    watchdog.Stop();
    long_flusher.join();
    EXPECT_EQ(long_flushed, 0);
    for (StalledPipe& pipe : pipes) {
        CloseHandle(pipe.client);
        CloseHandle(pipe.server);
    }
}

}  // namespace
