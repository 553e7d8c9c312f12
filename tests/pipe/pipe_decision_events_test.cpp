// The event-log entries of decisions over the command pipe: which requests make one, with which
// fields, and who the client is.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blacklist/black_list_manager.h"
#include "filter/mini_driver_interface.h"
#include "pipe/oasvc_server_pipe.h"
#include "pipe/pipe_decision_events.h"
#include "pipe_test_util.h"
#include "eventlog/svc_event_log.h"
#include "eventlog/svc_event_logger.h"
#include "win_handles.h"

namespace {

using Inserts = std::vector<std::wstring>;

TEST(DecisionEvent, EachChangedPathOfADecisionMakesAnEntryWithTheRequestsResult) {
    using Paths = std::vector<std::string>;
    const struct {
        const char* request;
        Paths changed;
        bool succeeded;
        DWORD id;
        std::vector<Inserts> entries;
    } cases[] = {
        {"%@2%@C:\\a.exe", {"C:\\a.exe"}, true, SVC_EVENT_RELEASED, {{L"C:\\a.exe", L"0"}}},
        // Applied to one path of two, refused as a whole.
        {"%@2%@C:\\a.exe%@C:\\b c.exe",
         {"C:\\b c.exe"},
         false,
         SVC_EVENT_RELEASED,
         {{L"C:\\b c.exe", L"1"}}},
        {"%@3%@C:\\a.exe%@C:\\b.exe",
         {"C:\\a.exe", "C:\\b.exe"},
         true,
         SVC_EVENT_BLOCKED,
         {{L"C:\\a.exe", L"0"}, {L"C:\\b.exe", L"0"}}},
        {"%@5%@C:\\a.exe", {"C:\\a.exe"}, true, SVC_EVENT_SCAN_DELETED, {{L"C:\\a.exe", L"0"}}},
        {"%@7%@C:\\a.exe%@EICAR-Test%@ignored",
         {"C:\\a.exe"},
         false,
         SVC_EVENT_ADDED,
         {{L"C:\\a.exe", L"EICAR-Test", L"1"}}},
        {"%@9%@C:\\a.exe%@ignored", {"C:\\a.exe"}, true, SVC_EVENT_REMOVED, {{L"C:\\a.exe", L"0"}}},
        // Nothing changed, or nothing that is a decision.
        {"%@2%@C:\\a.exe", {}, true, 0, {}},
        {"%@6%@C:\\a.exe", {"C:\\a.exe"}, true, 0, {}},
        {"%@4", {}, true, 0, {}},
        {"junk", {"C:\\a.exe"}, false, 0, {}},
    };
    for (const auto& c : cases) {
        const std::vector<OasvcDecisionEvent> events =
            OasvcMakeDecisionEvents(c.request, c.changed, c.succeeded);
        ASSERT_EQ(events.size(), c.entries.size()) << c.request;
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].m_id, c.id) << c.request;
            EXPECT_EQ(events[i].m_inserts, c.entries[i]) << c.request;
        }
    }
}

// This process's own account as DOMAIN\user.
std::wstring OwnAccount() {
    KernelHandle token;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out()));
    BYTE buffer[512];
    DWORD size = sizeof buffer;
    EXPECT_TRUE(GetTokenInformation(token.Get(), TokenUser, buffer, size, &size));
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_length = 256;
    DWORD domain_length = 256;
    SID_NAME_USE use;
    EXPECT_TRUE(LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, name,
                                  &name_length, domain, &domain_length, &use));
    return std::wstring(domain) + L"\\" + name;
}

bool ThreadHasToken() {
    KernelHandle token;
    return OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.Out()) != FALSE;
}

TEST(DecisionEvent, TheClientIsNamedByItsProcessAndAccountAndTheThreadIsItselfAgain) {
    ConnectedPipe pipe;
    ASSERT_TRUE(pipe.connected);
    const OasvcClientCapture client = OasvcCaptureClient(pipe.server.Get());
    EXPECT_TRUE(client.m_reverted);
    EXPECT_EQ(client.m_process_id, GetCurrentProcessId());
    EXPECT_FALSE(ThreadHasToken()) << "left impersonating the client";
    // Named from what was captured, after the client has gone.
    pipe.client.Reset();
    EXPECT_EQ(OasvcAccountName(client), OwnAccount());
}

TEST(DecisionEvent, AnUnknownClientIsNamedUnknown) {
    const OasvcClientCapture client = OasvcCaptureClient(INVALID_HANDLE_VALUE);
    EXPECT_TRUE(client.m_reverted);
    EXPECT_EQ(client.m_process_id, 0u);
    EXPECT_EQ(OasvcAccountName(client), L"unknown");
    EXPECT_FALSE(ThreadHasToken());
}

// How many reverts to come fail, as seen by their caller.
std::atomic<int> g_failing_reverts{0};

// Reverts all the same, so that the test's threads are themselves again.
BOOL WINAPI RevertThatFailsWhenTold() {
    const BOOL reverted = RevertToSelf();
    if (g_failing_reverts.fetch_sub(1) <= 0) {
        g_failing_reverts = 0;
        return reverted;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

TEST(DecisionEvent, ARevertThatFailsIsToldAndNamesNoOne) {
    ConnectedPipe pipe;
    ASSERT_TRUE(pipe.connected);
    g_failing_reverts = 1;
    const OasvcClientCapture client =
        OasvcCaptureClient(pipe.server.Get(), &RevertThatFailsWhenTold);
    EXPECT_FALSE(client.m_reverted);
    EXPECT_TRUE(client.m_sid.empty());
    EXPECT_EQ(OasvcAccountName(client), L"unknown");
}

bool Collect(const SvcEventRecord& record, void* context) {
    static_cast<std::vector<SvcEventRecord>*>(context)->push_back(record);
    return true;
}

// Through a real server: requests that fail or only read write nothing.
TEST(DecisionEvent, FailedAndReadingRequestsWriteNothing) {
    std::vector<SvcEventRecord> records;
    SvcEventLoggerSettings settings;
    settings.writer = &Collect;
    settings.context = &records;
    ASSERT_TRUE(SvcServiceEventLogger().Start(settings));
    {
        BlackListManager list;
        list.InitializeLock();
        ASSERT_EQ(list.AddEntry("C:\\listed.exe", "T.L"), 0);
        OasvcServerPipe server;
        server.SetBlackList(&list);
        // No filter connection: release, add and remove fail.
        ASSERT_EQ(server.StartServerThread(), 0);
        const struct {
            const char* request;
            const char* reply;
        } cases[] = {{"%@2%@C:\\listed.exe", "%@1"},
                     {"%@7%@C:\\new.exe%@T", "%@1"},
                     {"%@9%@C:\\listed.exe", "%@1"},
                     {"%@6%@C:\\listed.exe", "%@0%@T.L"}};
        for (const auto& c : cases) {
            std::string reply;
            EXPECT_EQ(RequestWithRetry(c.request, &reply), 0) << c.request;
            EXPECT_EQ(reply, c.reply) << c.request;
        }
    }
    SvcServiceEventLogger().Stop();
    EXPECT_TRUE(records.empty());
}

std::vector<std::wstring>& Reported() {
    static std::vector<std::wstring> messages;
    return messages;
}

void Report(const wchar_t* message, bool) { Reported().push_back(message); }

// A worker still impersonating its client must serve no one: the connection ends without a
// reply, the failure is reported, and the next client is served by a new thread, as itself.
TEST(DecisionEvent, AWorkerThatCannotRevertAnswersNoOneAndTheNextClientIsServed) {
    std::vector<SvcEventRecord> records;
    SvcEventLoggerSettings settings;
    settings.writer = &Collect;
    settings.context = &records;
    ASSERT_TRUE(SvcServiceEventLogger().Start(settings));
    Reported().clear();
    {
        BlackListManager list;
        list.InitializeLock();
        ASSERT_EQ(list.AddEntry("C:\\first.exe", "T.F"), 0);
        ASSERT_EQ(list.AddEntry("C:\\second.exe", "T.S"), 0);
        // Never started: a remove changes the list whatever the driver says.
        MiniDriverInterface filter;
        OasvcServerPipe server(&RevertThatFailsWhenTold);
        server.SetBlackList(&list);
        server.SetMiniDriverInterface(&filter);
        server.SetEventSink(&Report);
        ASSERT_EQ(server.StartServerThread(), 0);
        std::string reply;
        g_failing_reverts = 1;
        EXPECT_NE(RequestWithRetry("%@9%@C:\\first.exe", &reply), 0);
        EXPECT_EQ(RequestWithRetry("%@9%@C:\\second.exe", &reply), 0);
        EXPECT_EQ(reply, "%@0");
    }
    SvcServiceEventLogger().Stop();
    ASSERT_EQ(Reported().size(), 1u);
    EXPECT_NE(Reported()[0].find(L"Could not revert"), std::wstring::npos);
    // Both changes are in the log; the first client is not named from a thread that was it.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].m_inserts[0], L"C:\\first.exe");
    EXPECT_EQ(records[0].m_inserts.back(), L"unknown");
    EXPECT_EQ(records[1].m_inserts[0], L"C:\\second.exe");
    EXPECT_EQ(records[1].m_inserts[1], L"0");
}

}  // namespace
