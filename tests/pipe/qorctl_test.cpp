// qorctl: command lines to request texts, replies to output and exit codes; and one run against
// a live server.
#include <gtest/gtest.h>

#include <process.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "black_list_manager.h"
#include "oasvc_client_pipe.h"
#include "oasvc_server_pipe.h"
#include "pipe_test_util.h"
#include "qorctl.h"
#include "scan_exclusions.h"
#include "svc_scan_settings.h"

namespace {

std::string g_sent;
std::string g_reply;
int g_transport_result = OASVC_CLIENT_OK;
bool g_accept_standalone = false;

// Records the first request of a run; a failed query is followed by a list.
int FakeTransport(const std::string& request, std::string* reply, bool accept_standalone) {
    if (g_sent.empty()) g_sent = request;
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
        // The list that follows gets "%@1" too, no list: not known to be unlisted.
        {{"query", "C:\\a.exe"}, "%@1", "%@6%@C:\\a.exe", QORCTL_REFUSED, ""},
        {{"--json", "query", "C:\\a.exe"},
         "%@0%@T\"A",
         "%@6%@C:\\a.exe",
         QORCTL_OK,
         "{\"schema\":1,\"listed\":true,\"threat\":\"T\\\"A\"}\n"},
        {{"--json", "list"}, "%@NULL", "%@4", QORCTL_OK, "{\"schema\":1,\"entries\":[]}\n"},
        {{"--standalone", "--json", "list"},
         "%@NULL",
         "%@4",
         QORCTL_OK,
         "{\"schema\":1,\"entries\":[]}\n"},
        {{"--json", "--json", "list"}, "", "", QORCTL_USAGE, ""},
        {{"--json", "add", "C:\\a"}, "", "", QORCTL_USAGE, ""},
        {{"--json", "--raw", "%@4"}, "", "", QORCTL_USAGE, ""},
        {{"list", "--json"}, "", "", QORCTL_USAGE, ""},
        {{"--json", "query", "C:\\a.exe"},
         "%@1",
         "%@6%@C:\\a.exe",
         QORCTL_REFUSED,
         "{\"schema\":1,\"error\":\"refused\",\"exit_code\":1}\n"},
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
        g_sent.clear();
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

TEST(Qorctl, ListAsJson) {
    g_sent.clear();
    g_reply = "%@C:\\x.exe%@0%@T.A%@C:\\y.exe%@1%@T.B";
    g_transport_result = OASVC_CLIENT_OK;
    Outcome outcome = RunTool({"--json", "list"}, &FakeTransport);
    EXPECT_EQ(outcome.exit_code, QORCTL_OK);
    EXPECT_EQ(outcome.out,
              "{\"schema\":1,\"entries\":["
              "{\"path\":\"C:\\\\x.exe\",\"state\":\"blocked\",\"threat\":\"T.A\"},"
              "{\"path\":\"C:\\\\y.exe\",\"state\":\"released\",\"threat\":\"T.B\"}]}\n");
    g_sent.clear();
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
            g_sent.clear();
        }
        g_sent.clear();
        Outcome json = RunTool({"--json", "list"}, &FakeTransport);
        EXPECT_EQ(json.exit_code, c.exit_code);
        EXPECT_NE(json.out.find("\"exit_code\":" + std::to_string(c.exit_code)), std::string::npos)
            << json.out;
        g_sent.clear();
    }
    g_transport_result = OASVC_CLIENT_OK;
}

// A machine of scripted answers: the pipe answers by request code, the service manager, the
// settings and the file system as set.
struct FakeMachine {
    std::string query_reply = "%@1";
    std::string list_reply = "%@NULL";
    int transport_result = OASVC_CLIENT_OK;
    std::vector<std::string> requests;
    QorctlServiceInfo service;
    SvcScanSettings settings;
    unsigned long reload_error = 0;
    int reloads = 0;
    std::string long_path;
};
FakeMachine* g_machine = nullptr;

QorctlSystem FakeSystem(FakeMachine& machine) {
    g_machine = &machine;
    machine.settings.exclusions = std::make_shared<ScanExclusions>(&SvcSameTextIgnoringCase);
    return QorctlSystem{[](const std::string& request, std::string* reply, bool) {
                            g_machine->requests.push_back(request);
                            *reply =
                                request == "%@4" ? g_machine->list_reply : g_machine->query_reply;
                            return g_machine->transport_result;
                        },
                        [] { return g_machine->service; }, [] { return g_machine->settings; },
                        [] {
                            ++g_machine->reloads;
                            return g_machine->reload_error;
                        },
                        [](const std::string&) { return g_machine->long_path; }};
}

Outcome RunOn(const QorctlSystem& system, const std::vector<std::string>& arguments) {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    Outcome outcome{RunQorctl(arguments, system, out, err), ReadAll(out), ReadAll(err)};
    std::fclose(out);
    std::fclose(err);
    return outcome;
}

// The service answers an unlisted path as it answers a refusal; the list tells them apart, and
// names a listed spelling of the same file.
TEST(Qorctl, QueryTellsNotListedFromRefusedAndHintsAtOtherSpellings) {
    const struct {
        const char* asked;
        const char* list_reply;
        const char* long_path;
        int exit_code;
        const char* hint;  // a listed path the hint names, or null
    } cases[] = {
        {"C:\\a.exe", "%@NULL", "", QORCTL_NOT_LISTED, nullptr},
        {"C:\\a.exe", "%@C:\\b.exe%@0%@T", "", QORCTL_NOT_LISTED, nullptr},
        {"C:\\A.EXE", "%@C:\\a.exe%@0%@T", "", QORCTL_NOT_LISTED, "C:\\a.exe"},
        {"C:\\PROGRA~1\\x.exe", "%@C:\\Program Files\\x.exe%@0%@T", "C:\\Program Files\\x.exe",
         QORCTL_NOT_LISTED, "C:\\Program Files\\x.exe"},
        {"C:\\a.exe", "%@C:\\a.exe%@0%@T", "", QORCTL_REFUSED, nullptr},
        {"C:\\a.exe", "%@1", "", QORCTL_REFUSED, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        FakeMachine machine;
        machine.list_reply = c.list_reply;
        machine.long_path = c.long_path;
        Outcome outcome = RunOn(FakeSystem(machine), {"query", c.asked});
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(machine.requests,
                  (std::vector<std::string>{std::string("%@6%@") + c.asked, "%@4"}));
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err.find("is not listed") != std::string::npos,
                  c.exit_code == QORCTL_NOT_LISTED)
            << outcome.err;
        EXPECT_EQ(outcome.err.find("hint") != std::string::npos, c.hint != nullptr) << outcome.err;
        if (c.hint) {
            EXPECT_NE(outcome.err.find(c.hint), std::string::npos) << outcome.err;
        }
    }
    FakeMachine machine;
    machine.list_reply = "%@C:\\a.exe%@1%@T";
    Outcome json = RunOn(FakeSystem(machine), {"--json", "query", "C:\\A.exe"});
    EXPECT_EQ(json.exit_code, QORCTL_NOT_LISTED);
    EXPECT_EQ(json.out,
              "{\"schema\":1,\"path\":\"C:\\\\A.exe\",\"listed\":false,"
              "\"listed_as\":[\"C:\\\\a.exe\"]}\n");
}

TEST(Qorctl, StatusOfARunningService) {
    FakeMachine machine;
    QorctlSystem system = FakeSystem(machine);
    machine.service = {true, SERVICE_RUNNING, 1234, "1.2.3"};
    machine.list_reply = "%@C:\\x.exe%@0%@T.A%@C:\\y.exe%@1%@T.B%@C:\\z.exe%@0%@T.C";
    auto exclusions = std::make_shared<ScanExclusions>(&SvcSameTextIgnoringCase);
    exclusions->Add(EXCLUDED_FOLDER, L"C:\\build", nullptr);
    exclusions->Add(EXCLUDED_EXTENSION, L"obj", nullptr);
    machine.settings.exclusions = exclusions;
    machine.settings.exclusion_sources[EXCLUDED_FOLDER] = SVC_SOURCE_LOCAL;
    machine.settings.exclusion_sources[EXCLUDED_EXTENSION] = SVC_SOURCE_POLICY;
    machine.settings.refused.push_back({L"ExcludedFolders", SVC_SOURCE_POLICY, L"build",
                                        L"not a full path", SVC_SOURCE_LOCAL});
    machine.settings.max_file_megabytes = 25;
    machine.settings.max_file_source = SVC_SOURCE_POLICY;

    Outcome text = RunOn(system, {"status"});
    EXPECT_EQ(text.exit_code, QORCTL_OK);
    EXPECT_EQ(text.out,
              "Service:               running (process 1234)\n"
              "Version:               1.2.3\n"
              "Command pipe:          answers as the service\n"
              "Entries:               3 (2 blocked, 1 released)\n"
              "Excluded folders:      C:\\build (local)\n"
              "Excluded extensions:   obj (policy)\n"
              "Excluded programs:     none (default)\n"
              "Largest file scanned:  25 MiB (policy)\n"
              "Failed scans:          denied (default)\n"
              "Refused setting:       Policy ExcludedFolders value \"build\" refused: not a full "
              "path; the local value applies\n");
    EXPECT_EQ(machine.requests, std::vector<std::string>{"%@4"});

    Outcome json = RunOn(system, {"--json", "status"});
    EXPECT_EQ(json.exit_code, QORCTL_OK);
    EXPECT_EQ(json.out,
              "{\"schema\":1,\"service\":{\"state\":\"running\",\"process_id\":1234,"
              "\"version\":\"1.2.3\"},\"pipe\":{\"answers\":true,\"error\":null},"
              "\"entries\":{\"total\":3,\"blocked\":2,\"released\":1},"
              "\"settings\":{\"excluded_folders\":[\"C:\\\\build\"],"
              "\"excluded_extensions\":[\"obj\"],\"excluded_programs\":[],"
              "\"max_file_megabytes\":25,\"failed_scans\":\"denied\",\"sources\":{"
              "\"excluded_folders\":\"local\",\"excluded_extensions\":\"policy\","
              "\"excluded_programs\":\"default\",\"max_file_megabytes\":\"policy\","
              "\"failed_scans\":\"default\"},\"refused\":[{\"setting\":\"ExcludedFolders\","
              "\"source\":\"policy\",\"value\":\"build\",\"reason\":\"not a full path\","
              "\"applies\":\"local\"}]}}\n");
}

TEST(Qorctl, StatusSaysWhyTheServiceDoesNotAnswer) {
    const struct {
        QorctlServiceInfo service;
        int transport_result;
        int exit_code;
        const char* state;
        const char* error;
    } cases[] = {
        {{false, 0, 0, ""},
         OASVC_CLIENT_NO_PIPE,
         QORCTL_UNREACHABLE,
         "not_installed",
         "unreachable"},
        {{true, SERVICE_STOPPED, 0, "1.0.0"},
         OASVC_CLIENT_NO_PIPE,
         QORCTL_UNREACHABLE,
         "stopped",
         "unreachable"},
        {{true, SERVICE_RUNNING, 8, "1.0.0"},
         OASVC_CLIENT_WRONG_SERVER,
         QORCTL_NOT_THE_SERVICE,
         "running",
         "not_the_service"},
        {{true, SERVICE_RUNNING, 8, "1.0.0"},
         OASVC_CLIENT_ACCESS_DENIED,
         QORCTL_ACCESS_DENIED,
         "running",
         "access_denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        FakeMachine machine;
        QorctlSystem system = FakeSystem(machine);
        machine.service = c.service;
        machine.transport_result = c.transport_result;
        Outcome json = RunOn(system, {"--json", "status"});
        EXPECT_EQ(json.exit_code, c.exit_code);
        EXPECT_NE(json.out.find(std::string("\"state\":\"") + c.state + "\""), std::string::npos)
            << json.out;
        EXPECT_NE(json.out.find(std::string("\"pipe\":{\"answers\":false,\"error\":\"") + c.error +
                                "\"}"),
                  std::string::npos)
            << json.out;
        EXPECT_NE(json.out.find("\"entries\":null"), std::string::npos) << json.out;
        EXPECT_EQ(json.err, "");
    }
}

TEST(Qorctl, ReloadAsksTheServiceManager) {
    const struct {
        std::vector<std::string> arguments;
        unsigned long error;
        int exit_code;
        int reloads;
    } cases[] = {
        {{"reload"}, 0, QORCTL_OK, 1},
        {{"reload"}, ERROR_SERVICE_NOT_ACTIVE, QORCTL_UNREACHABLE, 1},
        {{"reload"}, ERROR_SERVICE_DOES_NOT_EXIST, QORCTL_UNREACHABLE, 1},
        {{"reload"}, ERROR_ACCESS_DENIED, QORCTL_ACCESS_DENIED, 1},
        {{"reload", "now"}, 0, QORCTL_USAGE, 0},
        {{"--json", "reload"}, 0, QORCTL_USAGE, 0},
        {{"--standalone", "reload"}, 0, QORCTL_USAGE, 0},
    };
    for (const auto& c : cases) {
        FakeMachine machine;
        QorctlSystem system = FakeSystem(machine);
        machine.reload_error = c.error;
        Outcome outcome = RunOn(system, c.arguments);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.error;
        EXPECT_EQ(machine.reloads, c.reloads) << c.error;
        EXPECT_TRUE(machine.requests.empty());
        EXPECT_EQ(outcome.err.empty(), c.exit_code == QORCTL_OK) << c.error;
    }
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

// The service control manager's answer, as a test sets it: how many calls fail before it says
// that this process is the service (kNeverSays: every call fails).
const int kNeverSays = -1;
int g_manager_failures_left = 0;

bool ManagerSaysThisProcess(unsigned long* process_id) {
    *process_id = 0;
    if (g_manager_failures_left == kNeverSays) return false;
    if (g_manager_failures_left > 0) {
        --g_manager_failures_left;
        return false;
    }
    *process_id = GetCurrentProcessId();
    return true;
}

// A manager that cannot say which process is the service leaves the server unknown: the request
// goes out only once it says, and never to a standalone run meanwhile, which the service may be.
TEST(Qorctl, SendsNothingWhileTheServiceManagerCannotSay) {
    const struct {
        int failures;
        bool standalone;
        int result;
    } cases[] = {
        {2, false, OASVC_CLIENT_OK},
        {kNeverSays, true, OASVC_CLIENT_NOT_OPENED},
    };
    for (const auto& c : cases) {
        RecordingServer server("%@NULL");
        g_manager_failures_left = c.failures;
        std::string reply;
        EXPECT_EQ(SendToCommandPipeAsking(&ManagerSaysThisProcess, "%@4", &reply, c.standalone),
                  c.result)
            << c.failures;
        server.Finish();
        EXPECT_EQ(server.bytes_received(), c.result == OASVC_CLIENT_OK ? 8u : 0u) << c.failures;
    }
}

TEST(Qorctl, ServerMayIdentifyButNotImpersonateTheCaller) {
    if (!PipeServerGetsNoMoreThanTheLevelAClientAllows()) {
        GTEST_SKIP() << "this system's pipe servers ignore the level a client allows (Wine)";
    }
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
