// Memory under a pipe worker: how often a request is copied on its way to its handler and a list's
// text on its way out, and what a worker does when memory runs out. This program replaces the
// global operator new so that a test can count large allocations or make them fail.
#include <gtest/gtest.h>

#include <process.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "blacklist/black_list_manager.h"
#include "pipe/oasvc_client_pipe.h"
#include "pipe/oasvc_server_pipe.h"
#include "pipe/pipe_commands.h"
#include "pipe/pipe_decision_events.h"
#include "pipe_test_util.h"

namespace {

const size_t kLarge = 1 << 20;
const size_t kHugePath = 3 << 20;
const int kNever = -1;

// Only large allocations (of g_large_from bytes or more) are looked at, so the tests' own small
// ones never interfere.
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_large_from{kLarge};
std::atomic<int> g_large_seen{0};
// How many large allocations succeed before the rest fail; kNever: none fails.
std::atomic<int> g_large_allowed{kNever};

void Watch(int allowed, size_t large_from = kLarge) {
    g_large_seen = 0;
    g_large_allowed = allowed;
    g_large_from = large_from;
    g_watching = true;
}

void StopWatching() { g_watching = false; }

}  // namespace

void* operator new(size_t size) {
    if (g_watching && size >= g_large_from) {
        int seen = g_large_seen++;
        int allowed = g_large_allowed;
        if (allowed != kNever && seen >= allowed) throw std::bad_alloc();
    }
    void* memory = std::malloc(size != 0 ? size : 1);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

// Not inlined into the callers, which would see new paired with free.
__attribute__((noinline)) void operator delete(void* memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace {

class FailingFilter : public OasvcFilterCommands {
public:
    int32_t InvalidateCacheEntry(const char*) override { return -3; }
    int32_t ScanAndDeleteFile(const char*) override { return -4; }
};

TEST(PipeMemory, RequestIsCopiedOnceOnItsWayToTheHandler) {
    BlackListManager list;
    list.InitializeLock();
    FailingFilter filter;
    OasvcCommandHandler handler(&list, &filter);
    const std::string request = "%@2%@" + std::string(kHugePath, 'p');
    OasvcReply reply;
    Watch(kNever);
    EXPECT_NE(handler.DispatchRequest(request.c_str(), &reply), 0);
    StopWatching();
    // The path argument, and nothing else of that size.
    EXPECT_EQ(g_large_seen, 1);
}

// The list's text, built whole, is handed on in the buffer the list made: no copy of it waits
// for the client beside it.
TEST(PipeMemory, ListTextIsMadeOnceOnItsWayToTheClient) {
    BlackListManager list;
    list.InitializeLock();
    list.SetFileCheck([](const char*) { return true; });
    for (int i = 0; i < 300; ++i) {
        const std::string path = "C:\\" + std::string(1000, 'l') + std::to_string(i);
        ASSERT_EQ(list.AddEntry(path.c_str(), "T.L"), 0);
    }
    char* text = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(list.SerializeList(&text, &length), 0);
    delete[] text;
    FailingFilter filter;
    OasvcCommandHandler handler(&list, &filter);
    OasvcReply reply;
    // Of the text's whole size with its terminator: the text growing stays below it until its
    // last step.
    Watch(kNever, length + 1);
    EXPECT_EQ(handler.DispatchRequest("%@4", &reply), 0);
    StopWatching();
    // The text at its last growth, and the buffer the list hands out.
    EXPECT_EQ(g_large_seen, 2);
    EXPECT_EQ(reply.Text().size(), length);
}

// A request of millions of arguments, each a separator alone, made a million strings at once:
// twelve times the request's size, ten workers beyond the 2 GB a 32-bit service has.
TEST(PipeMemory, ManyPathsAreTakenOneAtATime) {
    BlackListManager list;
    list.InitializeLock();
    FailingFilter filter;
    OasvcCommandHandler handler(&list, &filter);
    std::string separators;
    for (size_t i = 0; i < kHugePath / 2; ++i) separators += "%@";
    for (const char* code : {"%@2", "%@3", "%@5"}) {
        const std::string request = code + separators;
        OasvcReply reply;
        Watch(kNever);
        EXPECT_NE(handler.DispatchRequest(request.c_str(), &reply), 0) << code;
        StopWatching();
        EXPECT_EQ(g_large_seen, 0) << code;
    }
}

// A refused add changes nothing, so its threat name of megabytes is never converted for the log.
TEST(PipeMemory, RefusedAddMakesNoDecisionText) {
    const std::string request = "%@7%@C:\\added.exe%@" + std::string(kHugePath, 't');
    Watch(kNever);
    EXPECT_TRUE(OasvcMakeDecisionEvents(request.c_str(), {}, false).empty());
    StopWatching();
    EXPECT_EQ(g_large_seen, 0);
}

// The account's SID is copied after the thread is itself again: memory running out there leaves
// the client unknown, and the worker's thread goes on.
TEST(PipeMemory, ClientCaptureOutOfMemoryLeavesTheAccountUnknown) {
    ConnectedPipe pipe;
    ASSERT_TRUE(pipe.connected);
    OasvcClientCapture client;
    bool threw = false;
    Watch(0, 1);  // every allocation fails
    try {
        client = OasvcCaptureClient(pipe.server.Get());
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    StopWatching();
    EXPECT_FALSE(threw);
    EXPECT_GT(g_large_seen, 0) << "the capture allocated nothing: no fault was injected";
    EXPECT_TRUE(client.m_reverted);
    EXPECT_EQ(client.m_process_id, GetCurrentProcessId());
    EXPECT_TRUE(client.m_sid.empty());
}

TEST(PipeMemory, WorkerOutOfMemoryRepliesFailureAndTheServiceGoesOn) {
    BlackListManager list;
    list.InitializeLock();
    ASSERT_EQ(list.AddEntry("C:\\listed.exe", "T.L"), 0);
    OasvcServerPipe server;
    server.SetBlackList(&list);
    HANDLE thread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &OasvcServerPipe::ServerThreadProc, &server, 0, nullptr));
    ASSERT_NE(thread, nullptr);

    const std::string huge_query = "%@6%@" + std::string(kHugePath, 'p');
    const struct {
        int allowed;  // large allocations before memory runs out
        bool replied;
        const char* reply;
    } cases[] = {
        {0, false, ""},    // no buffer for the request: the connection is closed unanswered
        {1, true, "%@1"},  // the request is read, its handling runs out
    };
    for (const auto& c : cases) {
        Watch(c.allowed);
        std::string reply;
        EXPECT_EQ(RequestWithRetry(huge_query, &reply) == OASVC_CLIENT_OK, c.replied) << c.allowed;
        StopWatching();
        EXPECT_EQ(reply, c.reply) << c.allowed;
        EXPECT_EQ(RequestWithRetry("%@6%@C:\\listed.exe", &reply), OASVC_CLIENT_OK);
        EXPECT_EQ(reply, "%@0%@T.L");
    }
    server.Stop();
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
}

}  // namespace
