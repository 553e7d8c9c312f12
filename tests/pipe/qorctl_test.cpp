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

int FakeTransport(const std::string& request, std::string* reply) {
    g_sent = request;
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

TEST(Qorctl, UnreachableServiceIsItsOwnExitCode) {
    g_transport_result = OASVC_CLIENT_NO_PIPE;
    Outcome outcome = RunTool({"list"}, &FakeTransport);
    EXPECT_EQ(outcome.exit_code, QORCTL_UNREACHABLE);
    EXPECT_EQ(outcome.out, "");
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

    Outcome listed = RunTool({"list"}, &SendToCommandPipe);
    EXPECT_EQ(listed.exit_code, QORCTL_OK);
    EXPECT_NE(listed.out.find("blocked   T.L     " + file), std::string::npos) << listed.out;
    EXPECT_EQ(RunTool({"query", file}, &SendToCommandPipe).out, "T.L\n");
    // Changing commands need the filter connection, which this server has not got.
    EXPECT_EQ(RunTool({"release", file}, &SendToCommandPipe).exit_code, QORCTL_REFUSED);

    server.Stop();
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
}

}  // namespace
