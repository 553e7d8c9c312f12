// The event-log entries of decisions over the command pipe: which requests make one, with which
// fields, and who the client is.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "black_list_manager.h"
#include "oasvc_server_pipe.h"
#include "pipe_decision_events.h"
#include "pipe_test_util.h"
#include "svc_event_log.h"
#include "svc_event_logger.h"

namespace {

using Inserts = std::vector<std::wstring>;

TEST(DecisionEvent, OnlyDecisionsMakeAnEntryWithTheirPathsAndResult) {
    const struct {
        const char* request;
        bool made;
        DWORD id;
        Inserts inserts;
    } cases[] = {
        {"%@2%@C:\\a.exe", true, SVC_EVENT_RELEASED, {L"C:\\a.exe", L"0"}},
        {"%@2%@C:\\a.exe%@C:\\b c.exe",
         true,
         SVC_EVENT_RELEASED,
         {L"C:\\a.exe | C:\\b c.exe", L"0"}},
        {"%@3%@C:\\a.exe", true, SVC_EVENT_BLOCKED, {L"C:\\a.exe", L"0"}},
        {"%@5%@C:\\a.exe%@C:\\b.exe",
         true,
         SVC_EVENT_SCAN_DELETED,
         {L"C:\\a.exe | C:\\b.exe", L"0"}},
        {"%@7%@C:\\a.exe%@EICAR-Test%@ignored",
         true,
         SVC_EVENT_ADDED,
         {L"C:\\a.exe", L"EICAR-Test", L"0"}},
        {"%@9%@C:\\a.exe%@ignored", true, SVC_EVENT_REMOVED, {L"C:\\a.exe", L"0"}},
        // Reads and refusals change nothing.
        {"%@4", false, 0, {}},
        {"%@6%@C:\\a.exe", false, 0, {}},
        {"%@8%@C:\\a.exe", false, 0, {}},
        {"%@2", false, 0, {}},
        {"%@7%@C:\\a.exe", false, 0, {}},
        {"junk", false, 0, {}},
    };
    for (const auto& c : cases) {
        OasvcDecisionEvent event;
        EXPECT_EQ(OasvcMakeDecisionEvent(c.request, &event), c.made) << c.request;
        if (!c.made) continue;
        EXPECT_EQ(event.m_id, c.id) << c.request;
        EXPECT_EQ(event.m_inserts, c.inserts) << c.request;
    }
}

// This process's own account as DOMAIN\user.
std::wstring OwnAccount() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    BYTE buffer[512];
    DWORD size = sizeof buffer;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, size, &size));
    CloseHandle(token);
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
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
    CloseHandle(token);
    return true;
}

TEST(DecisionEvent, TheClientIsNamedByItsProcessAndAccountAndTheThreadIsItselfAgain) {
    const char* name = "\\\\.\\pipe\\QorDecisionIdentityTest";
    HANDLE server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_WAIT, 1, 64,
                                     64, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // As the suite's clients open it: identification only.
    HANDLE client = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(client, "x", 1, &done, nullptr));
    char byte;
    ASSERT_TRUE(ReadFile(server, &byte, 1, &done, nullptr));

    const OasvcClientIdentity identity = OasvcIdentifyClient(server);
    EXPECT_EQ(identity.m_process_id, GetCurrentProcessId());
    EXPECT_EQ(identity.m_account, OwnAccount());
    EXPECT_FALSE(ThreadHasToken()) << "left impersonating the client";
    CloseHandle(client);
    CloseHandle(server);
}

TEST(DecisionEvent, AnUnknownClientIsNamedUnknown) {
    const OasvcClientIdentity identity = OasvcIdentifyClient(INVALID_HANDLE_VALUE);
    EXPECT_EQ(identity.m_process_id, 0u);
    EXPECT_EQ(identity.m_account, L"unknown");
    EXPECT_FALSE(ThreadHasToken());
}

void Collect(const SvcEventRecord& record, void* context) {
    static_cast<std::vector<SvcEventRecord>*>(context)->push_back(record);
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

}  // namespace
