// OasvcClientPipe::SendRequest against a scripted server on the notification pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipe/oasvc_client_pipe.h"
#include "pipe/pipe_frame.h"
#include "pipe/pipe_handle_stream.h"
#include "pipe_test_util.h"
#include "common/text_conversion.h"
#include "win_handles.h"

namespace {

// Serves the notification pipe: each of `instances` threads owns one instance and serves one
// connection on it: reads the request frame, waits hold_ms, writes the scripted messages and
// disconnects. Notes how many clients were connected at once.
class ScriptedServer {
public:
    // The instances are created here rather than in their threads, so the pipe exists once the
    // constructor returns and a client may connect at once.
    explicit ScriptedServer(std::vector<std::string> script, int instances = 1, DWORD hold_ms = 0)
        : m_script(std::move(script)), m_hold_ms(hold_ms) {
        for (int i = 0; i < instances; ++i) {
            HANDLE instance =
                CreateNamedPipeA(OASVC_NOTIFICATION_PIPE_NAME, PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, instances,
                                 4096, 4096, 0, nullptr);
            m_threads.emplace_back([this, instance] { Serve(instance); });
        }
    }
    // A thread ends only after a client has connected to its instance, so a test must make as many
    // connections as it asked for instances, or this join waits forever.
    ~ScriptedServer() {
        for (std::thread& thread : m_threads) thread.join();
    }

    std::string request;
    std::atomic<int> most_at_once{0};

private:
    // Takes over the instance.
    void Serve(HANDLE created) {
        const FileHandle pipe(created);
        const HANDLE instance = pipe.Get();
        // A client may connect between the creation of the instance and this call; the call then
        // returns FALSE with ERROR_PIPE_CONNECTED, and the connection is good.
        if (ConnectNamedPipe(instance, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            int now = ++m_connected;
            // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
            // once now is stored or another thread has noted as many. With now 2 and seen 1, it
            // stores 2.
            for (int seen = most_at_once;
                 now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
            }
            SyncPipeStream stream(instance);
            char* body = nullptr;
            uint32_t length = 0;
            if (ReadPipeFrame(stream, &body, &length) == FrameResult::kOk) {
                // Instances share the one request text, so the lock keeps their writes apart and
                // the last one stays. It is stored before the reply goes out, so a client that has
                // its reply finds it complete.
                std::lock_guard<std::mutex> guard(m_lock);
                request.assign(body, length);
                delete[] body;
            }
            Sleep(m_hold_ms);
            // Counted down before the reply: once answered, the client may let its next caller
            // connect to another instance, which would otherwise be counted as a second client at
            // once.
            --m_connected;
            WriteMessages(instance, m_script.data(), m_script.size());
            // Disconnecting discards what the client has not read yet, so the flush first waits
            // until it has read everything.
            FlushFileBuffers(instance);
            DisconnectNamedPipe(instance);
        }
    }

    std::vector<std::string> m_script;
    DWORD m_hold_ms;
    std::atomic<int> m_connected{0};
    std::mutex m_lock;
    std::vector<std::thread> m_threads;
};

class ClientTest : public testing::Test {
protected:
    ClientTest() { client.InitializeLock(); }

    int32_t Send(const wchar_t* request) {
        return client.SendRequest(request, 1, &reply, &reply_length);
    }
    // Frees only the last reply, so a test should have at most one successful Send.
    void TearDown() override { delete[] reply; }

    OasvcClientPipe client;
    wchar_t* reply = nullptr;
    uint32_t reply_length = 0;
};

TEST_F(ClientTest, ExchangeSendsTerminatedAnsiTextAndReturnsWideReply) {
    ScriptedServer server({FrameLengthBytes(3), "abc"});
    ASSERT_EQ(Send(L"%@4"), OASVC_CLIENT_OK);
    // The frame counts the terminator: three characters and the zero byte make 4. The explicit
    // size keeps that zero in the expected string.
    EXPECT_EQ(server.request, std::string("%@4\0", 4));
    EXPECT_EQ(reply_length, 3u);
    EXPECT_STREQ(reply, L"abc");
}

// A system whose ANSI code page is UTF-8 refuses the precomposed flag of legacy code pages.
TEST_F(ClientTest, TextsConvertOnAUtf8AnsiCodePage) {
    SetAnsiCodePageForTesting(CP_UTF8);
    ScriptedServer server({FrameLengthBytes(5), "caf\xC3\xA9"});
    const int32_t result = Send(L"%@4 caf\u00E9");
    // Restored before the first ASSERT, which would leave the test and keep UTF-8 set for the
    // tests after it.
    SetAnsiCodePageForTesting(ANSI_CODE_PAGE);
    ASSERT_EQ(result, OASVC_CLIENT_OK);
    EXPECT_EQ(server.request, std::string("%@4 caf\xC3\xA9\0", 10));
    // The length counts the reply's bytes, not its wide characters: the last letter takes two
    // bytes in UTF-8, so four characters give 5.
    EXPECT_EQ(reply_length, 5u);
    EXPECT_STREQ(reply, L"caf\u00E9");
}

TEST_F(ClientTest, ServerMayIdentifyButNotImpersonateTheService) {
    if (!PipeServerGetsNoMoreThanTheLevelAClientAllows()) {
        GTEST_SKIP() << "this system's pipe servers ignore the level a client allows (Wine)";
    }
    RecordingServer server("abc", OASVC_NOTIFICATION_PIPE_NAME);
    ASSERT_EQ(Send(L"%@4"), OASVC_CLIENT_OK);
    server.Finish();
    EXPECT_EQ(server.impersonation_level(), SecurityIdentification);
}

TEST_F(ClientTest, BadRepliesGiveTheirCodes) {
    struct Case {
        std::vector<std::string> script;
        int32_t result;
    };
    // In order: no message at all, a length of zero, one that is -1 when read as signed, one just
    // above 0xA00000, and ten bytes announced with three sent.
    const Case cases[] = {
        {{}, OASVC_CLIENT_NO_REPLY_LENGTH},
        {{FrameLengthBytes(0)}, OASVC_CLIENT_REPLY_TOO_SHORT},
        {{FrameLengthBytes(0xFFFFFFFF)}, OASVC_CLIENT_REPLY_TOO_SHORT},
        {{FrameLengthBytes(0xA00001)}, OASVC_CLIENT_LENGTH_NOT_SENT},
        {{FrameLengthBytes(10), "abc"}, OASVC_CLIENT_BAD_LENGTH},
    };
    for (const Case& c : cases) {
        // An instance serves one connection, so each case gets its own server, joined before the
        // next one creates the pipe again.
        ScriptedServer server(c.script);
        EXPECT_EQ(Send(L"%@4"), c.result) << c.script.size();
        EXPECT_EQ(reply, nullptr);
    }
}

TEST_F(ClientTest, ArgumentsAreCheckedFirst) {
    // No server runs here, and each call spoils a single argument, so the code shows that the
    // check comes before the pipe is looked for.
    EXPECT_EQ(client.SendRequest(nullptr, 1, &reply, &reply_length), OASVC_CLIENT_BAD_ARGUMENT);
    EXPECT_EQ(client.SendRequest(L"x", 0, &reply, &reply_length), OASVC_CLIENT_BAD_ARGUMENT);
    EXPECT_EQ(client.SendRequest(L"x", 1, nullptr, &reply_length), OASVC_CLIENT_BAD_ARGUMENT);
    EXPECT_EQ(client.SendRequest(L"x", 1, &reply, nullptr), OASVC_CLIENT_BAD_ARGUMENT);
}

TEST_F(ClientTest, LengthLimitIsCheckedBeforeThePipe) {
    // No server: a request that passes the check finds no pipe; one that touched the pipe
    // would give the same code instead of its own.
    std::wstring longest(0xA00000 - 1, L'a');
    // With its terminator this text takes exactly 0xA00000 bytes, the most allowed; one more
    // character exceeds it.
    EXPECT_EQ(Send(longest.c_str()), OASVC_CLIENT_NO_PIPE);
    longest.push_back(L'a');
    EXPECT_EQ(Send(longest.c_str()), OASVC_CLIENT_BAD_LENGTH);
}

TEST_F(ClientTest, ConcurrentCallersTakeTurns) {
    // Two instances, each held for 300 ms, would let both callers connect together, so only the
    // client's own lock can keep the count at one.
    ScriptedServer server({FrameLengthBytes(2), "ok"}, 2, 300);
    int32_t results[2] = {-100, -100};
    std::vector<std::thread> callers;
    for (int32_t& result : results) {
        callers.emplace_back([this, &result] {
            // Each caller needs its own reply pointer, as the fixture's would be written by both
            // threads.
            wchar_t* own_reply = nullptr;
            uint32_t own_length = 0;
            result = client.SendRequest(L"%@4", 1, &own_reply, &own_length);
            delete[] own_reply;
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(results[0], OASVC_CLIENT_OK);
    EXPECT_EQ(results[1], OASVC_CLIENT_OK);
    EXPECT_EQ(server.most_at_once, 1);
}

TEST_F(ClientTest, BusyPipeFailsAtOnce) {
    ScriptedServer server({FrameLengthBytes(3), "abc"});
    // Takes the only instance, so the client under test finds the pipe existing but busy.
    HANDLE holder = ConnectWithRetry(OASVC_NOTIFICATION_PIPE_NAME, 5000);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Send(L"%@4"), OASVC_CLIENT_NOT_OPENED);
    // The holder must still complete its exchange: the server's thread waits for a request frame
    // and then for its reply to be read, and the destructor joins that thread.
    const std::string messages[] = {FrameLengthBytes(2), std::string("x\0", 2)};
    WriteMessages(holder, messages, 2);
    std::string ignored;
    ReadFramedReply(holder, &ignored);
    CloseHandle(holder);
}

}  // namespace
