// qorctl: command lines to request texts, replies to output and exit codes; and one run against
// a live server.
#include <gtest/gtest.h>

#include <process.h>

#include <cstdio>
#include <string>
#include <vector>

#include "black_list_manager.h"
#include "oasvc_client_pipe.h"
#include "oasvc_server_pipe.h"
#include "pipe_test_util.h"
#include "qorctl.h"

namespace {

std::string g_sent;
std::string g_reply;
int g_transport_result = OASVC_CLIENT_OK;
bool g_accept_standalone = false;

int FakeTransport(const std::string& request, std::string* reply, bool accept_standalone) {
    g_sent = request;
    g_accept_standalone = accept_standalone;
    *reply = g_reply;
    return g_transport_result;
}

std::string ReadAll(FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[256];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    return text;
}

struct Outcome {
    int exit_code;
    std::string out;
    std::string err;
};

Outcome RunTool(const std::vector<std::string>& arguments, QorctlTransport transport) {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    Outcome outcome{RunQorctl(arguments, transport, out, err), ReadAll(out), ReadAll(err)};
    std::fclose(out);
    std::fclose(err);
    return outcome;
}

struct Row {
    std::vector<std::string> arguments;
    std::string reply;
    std::string request;  // empty: nothing may be sent
    int exit_code;
    std::string out;
};

TEST(Qorctl, CommandLineTable) {
    const Row rows[] = {
        {{"list"}, "%@NULL", "%@4", QORCTL_OK, "The black list holds no existing file.\n"},
        {{"query", "C:\\a.exe"}, "%@0%@T.A", "%@6%@C:\\a.exe", QORCTL_OK, "T.A\n"},
        {{"query", "C:\\a.exe"}, "%@1", "%@6%@C:\\a.exe", QORCTL_REFUSED, ""},
        {{"add", "C:\\a.exe", "T.A"}, "%@0", "%@7%@C:\\a.exe%@T.A", QORCTL_OK, "done\n"},
        {{"add", "C:\\a.exe"}, "%@0", "%@7%@C:\\a.exe%@Unknown", QORCTL_OK, "done\n"},
        {{"release", "C:\\a", "C:\\b"}, "%@0", "%@2%@C:\\a%@C:\\b", QORCTL_OK, "done\n"},
        {{"block", "C:\\a"}, "%@1", "%@3%@C:\\a", QORCTL_REFUSED, ""},
        {{"remove", "C:\\a"}, "%@0", "%@9%@C:\\a", QORCTL_OK, "done\n"},
        {{"scan-delete", "C:\\a"}, "%@0", "%@5%@C:\\a", QORCTL_OK, "done\n"},
        {{"--raw", "%@8"}, "%@1", "%@8", QORCTL_REFUSED, "%@1\n"},
        {{"--raw", "%@4"}, "%@x%@0%@T", "%@4", QORCTL_OK, "%@x%@0%@T\n"},
        {{}, "", "", QORCTL_USAGE, ""},
        {{"list", "extra"}, "", "", QORCTL_USAGE, ""},
        {{"query"}, "", "", QORCTL_USAGE, ""},
        {{"query", "a", "b"}, "", "", QORCTL_USAGE, ""},
        {{"add", "a", "b", "c"}, "", "", QORCTL_USAGE, ""},
        {{"remove"}, "", "", QORCTL_USAGE, ""},
        {{"frobnicate", "a"}, "", "", QORCTL_USAGE, ""},
        {{"--raw"}, "", "", QORCTL_USAGE, ""},
        // "%@" inside a value would make the service act on another path or threat name.
        {{"remove", "C:\\x%@y"}, "", "", QORCTL_USAGE, ""},
        {{"add", "C:\\x%@y", "T"}, "", "", QORCTL_USAGE, ""},
        {{"add", "C:\\a", "T%@U"}, "", "", QORCTL_USAGE, ""},
        {{"release", "C:\\a", "C:\\b%@c"}, "", "", QORCTL_USAGE, ""},
        {{"add", "", "T"}, "", "", QORCTL_USAGE, ""},
        {{"add", "C:\\a", ""}, "", "", QORCTL_USAGE, ""},
        {{"query", ""}, "", "", QORCTL_USAGE, ""},
        {{"--raw", "%@9%@C:\\x%@y"}, "%@0", "%@9%@C:\\x%@y", QORCTL_OK, "%@0\n"},
        {{"--standalone", "list"},
         "%@NULL",
         "%@4",
         QORCTL_OK,
         "The black list holds no existing file.\n"},
        {{"--standalone"}, "", "", QORCTL_USAGE, ""},
    };
    for (const Row& row : rows) {
        g_sent.clear();
        g_reply = row.reply;
        g_transport_result = OASVC_CLIENT_OK;
        std::string line;
        for (const std::string& argument : row.arguments) line += argument + " ";
        Outcome outcome = RunTool(row.arguments, &FakeTransport);
        EXPECT_EQ(outcome.exit_code, row.exit_code) << line;
        EXPECT_EQ(g_sent, row.request) << line;
        EXPECT_EQ(outcome.out, row.out) << line;
        if (row.exit_code != QORCTL_OK) {
            EXPECT_FALSE(outcome.err.empty()) << line;
        }
        if (!row.request.empty()) {
            EXPECT_EQ(g_accept_standalone, row.arguments[0] == "--standalone") << line;
        }
    }
}

TEST(Qorctl, ListIsPrintedAsTable) {
    g_reply = "%@C:\\x.exe%@0%@T.A%@C:\\y.exe%@1%@Long.Threat.Name";
    g_transport_result = OASVC_CLIENT_OK;
    Outcome outcome = RunTool({"list"}, &FakeTransport);
    EXPECT_EQ(outcome.exit_code, QORCTL_OK);
    EXPECT_EQ(outcome.out,
              "STATE     THREAT            PATH\n"
              "blocked   T.A               C:\\x.exe\n"
              "released  Long.Threat.Name  C:\\y.exe\n");
}

TEST(Qorctl, TransportFailuresHaveTheirOwnExitCodes) {
    const struct {
        int transport_result;
        int exit_code;
    } cases[] = {
        {OASVC_CLIENT_NO_PIPE, QORCTL_UNREACHABLE},
        {OASVC_CLIENT_NOT_OPENED, QORCTL_UNREACHABLE},
        {OASVC_CLIENT_WRONG_SERVER, QORCTL_NOT_THE_SERVICE},
        {OASVC_CLIENT_ACCESS_DENIED, QORCTL_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        for (const char* mode : {"list", "--raw"}) {
            g_transport_result = c.transport_result;
            std::vector<std::string> arguments{mode};
            if (arguments[0] == "--raw") arguments.push_back("%@4");
            Outcome outcome = RunTool(arguments, &FakeTransport);
            EXPECT_EQ(outcome.exit_code, c.exit_code) << c.transport_result << mode;
            EXPECT_EQ(outcome.out, "") << c.transport_result << mode;
            EXPECT_FALSE(outcome.err.empty()) << c.transport_result << mode;
        }
    }
    g_transport_result = OASVC_CLIENT_OK;
}

int ServedByThisProcess(const std::string& request, std::string* reply, bool accept_standalone) {
    return SendToCommandPipeServedBy(GetCurrentProcessId(), request, reply, accept_standalone);
}

TEST(Qorctl, TalksToALiveServer) {
    BlackListManager list;
    list.InitializeLock();
    ScratchFolder folder;
    std::string file = folder.MakeFile("listed.exe");
    ASSERT_EQ(list.AddEntry(file.c_str(), "T.L"), 0);
    OasvcServerPipe server;
    server.SetBlackList(&list);
    HANDLE thread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &OasvcServerPipe::ServerThreadProc, &server, 0, nullptr));
    ASSERT_NE(thread, nullptr);
    DWORD start = GetTickCount();
    while (!WaitNamedPipeA(OASVC_COMMAND_PIPE_NAME, 100) && GetTickCount() - start < 10000)
        Sleep(10);

    Outcome listed = RunTool({"list"}, &ServedByThisProcess);
    EXPECT_EQ(listed.exit_code, QORCTL_OK);
    EXPECT_NE(listed.out.find("blocked   T.L     " + file), std::string::npos) << listed.out;
    EXPECT_EQ(RunTool({"query", file}, &ServedByThisProcess).out, "T.L\n");
    // Changing commands need the filter connection, which this server has not got.
    EXPECT_EQ(RunTool({"release", file}, &ServedByThisProcess).exit_code, QORCTL_REFUSED);

    server.Stop();
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
}

// Who serves the pipe decides whether the request leaves qorctl: the service the service control
// manager reports, or, on request, a standalone run while no service runs. This process serves
// the pipe here; the service's process id is given.
TEST(Qorctl, SendsOnlyToTheRunningServiceOrAnAcceptedStandaloneRun) {
    const DWORD self = GetCurrentProcessId();
    const DWORD another = self + 4;
    const struct {
        DWORD service_process_id;
        bool standalone;
        int result;
    } cases[] = {
        {self, false, OASVC_CLIENT_OK},
        {another, false, OASVC_CLIENT_WRONG_SERVER},
        {another, true, OASVC_CLIENT_WRONG_SERVER},
        {0, false, OASVC_CLIENT_WRONG_SERVER},
        {0, true, OASVC_CLIENT_OK},
    };
    for (const auto& c : cases) {
        RecordingServer server("%@NULL");
        std::string reply;
        EXPECT_EQ(SendToCommandPipeServedBy(c.service_process_id, "%@4", &reply, c.standalone),
                  c.result)
            << c.service_process_id << c.standalone;
        server.Finish();
        bool sent = c.result == OASVC_CLIENT_OK;
        EXPECT_EQ(server.request(), sent ? std::string("%@4", 4) : "");
        EXPECT_EQ(server.bytes_received(), sent ? 8u : 0u);
        EXPECT_EQ(reply, sent ? "%@NULL" : "");
    }
}

TEST(Qorctl, ServerMayIdentifyButNotImpersonateTheCaller) {
    if (RunningUnderWine()) GTEST_SKIP() << "Wine ignores the level a client allows";
    RecordingServer server("%@NULL");
    std::string reply;
    ASSERT_EQ(SendToCommandPipeServedBy(GetCurrentProcessId(), "%@4", &reply, false),
              OASVC_CLIENT_OK);
    server.Finish();
    EXPECT_EQ(server.impersonation_level(), SecurityIdentification);
}

// A refused command names what may be wrong with a short name: the service expands one only
// for a file that exists.
TEST(QorctlTest, ARefusedShortNameIsExplained) {
    g_transport_result = OASVC_CLIENT_OK;
    g_reply = "%@1";
    Outcome refused = RunTool({"release", "C:\\PROGRA~1\\TOOL.EXE", "C:\\x.exe"}, FakeTransport);
    EXPECT_EQ(refused.exit_code, QORCTL_REFUSED);
    EXPECT_NE(refused.err.find("C:\\PROGRA~1\\TOOL.EXE may hold a short (8.3) name"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("C:\\x.exe may"), std::string::npos);
    g_reply = "%@0";
    EXPECT_EQ(RunTool({"release", "C:\\PROGRA~1\\TOOL.EXE"}, FakeTransport).err, "");
}

}  // namespace
