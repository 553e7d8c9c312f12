// Memory under a pipe worker: how often a request is copied on its way to its handler, and what
// a worker does when memory runs out. This program replaces the global operator new so that a
// test can count large allocations or make them fail.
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

// Only large allocations are looked at, so the tests' own small ones never interfere.
std::atomic<bool> g_watching{false};
std::atomic<int> g_large_seen{0};
// How many large allocations succeed before the rest fail; kNever: none fails.
std::atomic<int> g_large_allowed{kNever};

void Watch(int allowed) {
    g_large_seen = 0;
    g_large_allowed = allowed;
    g_watching = true;
}

void StopWatching() { g_watching = false; }

}  // namespace

void* operator new(size_t size) {
    if (g_watching && size >= kLarge) {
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
    std::string reply;
    Watch(kNever);
    EXPECT_NE(handler.DispatchRequest(request.c_str(), &reply), 0);
    StopWatching();
    // The path argument, and nothing else of that size.
    EXPECT_EQ(g_large_seen, 1);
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
        std::string reply;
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
