// qorctl: command lines to request texts, replies to output and exit codes; and one run against
// a live server.
#include <gtest/gtest.h>

#include <process.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blacklist/black_list_manager.h"
#include "pipe/oasvc_client_pipe.h"
#include "pipe/oasvc_server_pipe.h"
#include "pipe/pipe_protocol.h"
#include "pipe_test_util.h"
#include "qorctl.h"
#include "filter/scan_exclusions.h"
#include "host/svc_scan_settings.h"

namespace {

// The globals link a test to FakeTransport, a plain function with no object to keep state in. They
// outlive a test, so each test sets the ones it depends on.
std::string g_sent;
std::string g_reply;
int g_transport_result = OASVC_CLIENT_OK;
bool g_accept_standalone = false;

// Records the first request of a run; a failed query is followed by a list.
int FakeTransport(const std::string& request, std::string* reply, bool accept_standalone,
                  unsigned long*) {
    // A refused query sends "%@6%@path" and then "%@24"; keeping the first lets the table compare
    // the command's own request. A test that checks g_sent must clear it before the run, or it
    // sees an older request.
    if (g_sent.empty()) g_sent = request;
    // Overwritten by each request, so it holds the last one's value. A run that sends nothing
    // leaves the value of the run before.
    g_accept_standalone = accept_standalone;
    *reply = g_reply;
    return g_transport_result;
}

std::string ReadAll(FILE* file) {
    // The tool leaves the position at the end of what it wrote. Rewinding also allows the change
    // from writing to reading, which C requires on a stream open for both.
    std::rewind(file);
    std::string text;
    char buffer[256];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    return text;
}

// What one run leaves behind: its exit code and the full text of both output streams.
struct Outcome {
    int exit_code;
    std::string out;
    std::string err;
};

// Runs the tool with only a transport replaced; RunOn below replaces the whole system around it.
Outcome RunTool(const std::vector<std::string>& arguments, QorctlTransport transport) {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    // Braced initialisers are evaluated from left to right, so the tool has finished before either
    // file is read. Arguments in parentheses would have no such order.
    Outcome outcome{RunQorctl(arguments, transport, out, err), ReadAll(out), ReadAll(err)};
    std::fclose(out);
    std::fclose(err);
    return outcome;
}

struct Row {
    std::vector<std::string> arguments;
    // Given as the answer to each request of the run, also to the list request that follows a
    // refused query.
    std::string reply;
    std::string request;  // empty: nothing may be sent
    // Any code other than QORCTL_OK also requires some text on the error stream.
    int exit_code;
    std::string out;
};

// Each row goes through the whole path from arguments to output. For example, add with only
// C:\a.exe sends "%@7%@C:\a.exe%@Unknown", the missing threat name being filled in; the reply
// "%@0" then gives exit code QORCTL_OK and "added: C:\a.exe". Rows with an empty request show that
// bad arguments are caught before anything is sent.
TEST(Qorctl, CommandLineTable) {
    // In the replies, "%@0" is success, with the threat name after it for a query; "%@1" is a
    // refusal, and "%@NULL" is an empty list. A --raw reply is printed as it came, and its exit
    // code still follows from it.
    const Row rows[] = {
        {{"list"}, "%@NULL", "%@24", QORCTL_OK, "The black list holds no existing file.\n"},
        {{"query", "C:\\a.exe"}, "%@0%@T.A", "%@6%@C:\\a.exe", QORCTL_OK, "T.A\n"},
        // The list that follows gets "%@1" too, no list: not known to be unlisted.
        {{"query", "C:\\a.exe"}, "%@1", "%@6%@C:\\a.exe", QORCTL_REFUSED, ""},
        {{"--json", "query", "C:\\a.exe"},
         "%@0%@T\"A",
         "%@6%@C:\\a.exe",
         QORCTL_OK,
         "{\"schema\":1,\"listed\":true,\"threat\":\"T\\\"A\"}\n"},
        {{"--json", "list"}, "%@NULL", "%@24", QORCTL_OK, "{\"schema\":1,\"entries\":[]}\n"},
        {{"--standalone", "--json", "list"},
         "%@NULL",
         "%@24",
         QORCTL_OK,
         "{\"schema\":1,\"entries\":[]}\n"},
        {{"--json", "--json", "list"}, "", "", QORCTL_USAGE, ""},
        {{"list", "--json", "--json"}, "", "", QORCTL_USAGE, ""},
        {{"--json", "add", "C:\\a"},
         "%@0",
         "%@7%@C:\\a%@Unknown",
         QORCTL_OK,
         "{\"schema\":1,\"verb\":\"add\",\"paths\":[{\"path\":\"C:\\\\a\",\"outcome\":\"added\"}]}"
         "\n"},
        {{"--json", "--raw", "%@4"}, "", "", QORCTL_USAGE, ""},
        // the options may follow the verb; the text of --raw is never one
        {{"list", "--json"}, "%@NULL", "%@24", QORCTL_OK, "{\"schema\":1,\"entries\":[]}\n"},
        {{"--raw", "--json"}, "%@1", "--json", QORCTL_REFUSED, "%@1\n"},
        // a path the service would read against its own folder or drive is never sent
        {{"query", "a.exe"}, "", "", QORCTL_USAGE, ""},
        {{"add", "dir\\a.exe", "T"}, "", "", QORCTL_USAGE, ""},
        {{"release", "C:\\a", "\\a.exe"}, "", "", QORCTL_USAGE, ""},
        {{"scan-delete", "C:a.exe"}, "", "", QORCTL_USAGE, ""},
        {{"query", "\\\\srv\\s\\a.exe"}, "%@0%@T", "%@6%@\\\\srv\\s\\a.exe", QORCTL_OK, "T\n"},
        {{"query", "c:/a.exe"}, "%@0%@T", "%@6%@c:/a.exe", QORCTL_OK, "T\n"},
        {{"--json", "query", "C:\\a.exe"},
         "%@1",
         "%@6%@C:\\a.exe",
         QORCTL_REFUSED,
         "{\"schema\":1,\"error\":\"refused\",\"exit_code\":1}\n"},
        {{"add", "C:\\a.exe", "T.A"},
         "%@0",
         "%@7%@C:\\a.exe%@T.A",
         QORCTL_OK,
         "added: C:\\a.exe\n"},
        {{"add", "C:\\a.exe"}, "%@0", "%@7%@C:\\a.exe%@Unknown", QORCTL_OK, "added: C:\\a.exe\n"},
        {{"scan-delete", "C:\\a", "C:\\b"},
         "%@0",
         "%@5%@C:\\a%@C:\\b",
         QORCTL_OK,
         "deleted: C:\\a\ndeleted: C:\\b\n"},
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
         "%@24",
         QORCTL_OK,
         "The black list holds no existing file.\n"},
        {{"--standalone"}, "", "", QORCTL_USAGE, ""},
    };
    for (const Row& row : rows) {
        // FakeTransport records only into an empty string, so without this a row would be compared
        // with the request of an earlier one.
        g_sent.clear();
        g_reply = row.reply;
        g_transport_result = OASVC_CLIENT_OK;
        // Names the failing row in the messages, since all rows share the same expectations.
        std::string line;
        for (const std::string& argument : row.arguments) line += argument + " ";
        Outcome outcome = RunTool(row.arguments, &FakeTransport);
        EXPECT_EQ(outcome.exit_code, row.exit_code) << line;
        // For a row that expects a usage error this compares with the empty string, which proves
        // that the transport was not called with a request.
        EXPECT_EQ(g_sent, row.request) << line;
        EXPECT_EQ(outcome.out, row.out) << line;
        if (row.exit_code != QORCTL_OK) {
            EXPECT_FALSE(outcome.err.empty()) << line;
        }
        // Without a request the flag still holds an earlier row's value, so it is compared only
        // where the transport ran.
        if (!row.request.empty()) {
            // In the rows that send something, --standalone appears only as the first argument, so
            // looking there is enough. A row that sends has at least one argument.
            EXPECT_EQ(g_accept_standalone, row.arguments[0] == "--standalone") << line;
            if (row.exit_code == QORCTL_OK) {
                // A successful run must keep the error stream empty, so that scripts can take any
                // text there as a problem.
                EXPECT_EQ(outcome.err, "") << line;
            }
        }
        g_sent.clear();
    }
}

// The columns adapt to their content: the threat column is as wide as its longest name, here 16
// characters, plus two spaces.
TEST(Qorctl, ListIsPrintedAsTable) {
    // Each entry has four fields: path, state, threat and time. State 0 prints as blocked and 1 as
    // released. The time 20260102030405 becomes 2026-01-02 03:04:05, while fourteen zeros are no
    // date and print as unknown.
    g_reply = "%@C:\\x.exe%@0%@T.A%@20260102030405%@C:\\y.exe%@1%@Long.Threat.Name%@00000000000000";
    g_transport_result = OASVC_CLIENT_OK;
    Outcome outcome = RunTool({"list"}, &FakeTransport);
    EXPECT_EQ(outcome.exit_code, QORCTL_OK);
    EXPECT_EQ(outcome.out,
              "STATE     DETECTED             THREAT            PATH\n"
              "blocked   2026-01-02 03:04:05  T.A               C:\\x.exe\n"
              "released  unknown              Long.Threat.Name  C:\\y.exe\n");
}

// The JSON form of the same list. Backslashes in paths are escaped, and a time that cannot be read
// becomes null and not the table's word "unknown".
TEST(Qorctl, ListAsJson) {
    g_sent.clear();
    // The second entry's time has only the four digits 2026, too few for a date and time, so its
    // "detected" is null. The first has all fourteen and becomes 2026-12-31 23:59:58.
    g_reply = "%@C:\\x.exe%@0%@T.A%@20261231235958%@C:\\y.exe%@1%@T.B%@2026";
    g_transport_result = OASVC_CLIENT_OK;
    Outcome outcome = RunTool({"--json", "list"}, &FakeTransport);
    EXPECT_EQ(outcome.exit_code, QORCTL_OK);
    EXPECT_EQ(outcome.out,
              "{\"schema\":1,\"entries\":["
              "{\"path\":\"C:\\\\x.exe\",\"state\":\"blocked\",\"threat\":\"T.A\","
              "\"detected\":\"2026-12-31 23:59:58\"},"
              "{\"path\":\"C:\\\\y.exe\",\"state\":\"released\",\"threat\":\"T.B\","
              "\"detected\":null}]}\n");
    g_sent.clear();
}

// Four transport results map to three exit codes: a pipe that is missing and one that could not be
// opened both count as unreachable. Each is tried with a parsed command, with raw text and with
// JSON output.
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
            // --raw without a text is a usage error and would end the run before the transport is
            // called.
            if (arguments[0] == "--raw") arguments.push_back("%@4");
            Outcome outcome = RunTool(arguments, &FakeTransport);
            EXPECT_EQ(outcome.exit_code, c.exit_code) << c.transport_result << mode;
            // In text mode a failure writes only to the error stream, so output piped elsewhere
            // stays empty.
            EXPECT_EQ(outcome.out, "") << c.transport_result << mode;
            EXPECT_FALSE(outcome.err.empty()) << c.transport_result << mode;
            g_sent.clear();
        }
        g_sent.clear();
        Outcome json = RunTool({"--json", "list"}, &FakeTransport);
        EXPECT_EQ(json.exit_code, c.exit_code);
        // With --json the failure is reported on standard output as well, and the object repeats
        // the exit code, so a reader of the JSON needs nothing else.
        EXPECT_NE(json.out.find("\"exit_code\":" + std::to_string(c.exit_code)), std::string::npos)
            << json.out;
        g_sent.clear();
    }
    // Later tests share this global; a failure left in it would reach any of them that does not
    // set it.
    g_transport_result = OASVC_CLIENT_OK;
}

// A machine of scripted answers: the pipe answers by request code, the service manager, the
// settings and the file system as set.
struct FakeMachine {
    // The answer to every request other than the list while entries is false. The default is a
    // refusal, which is also how an unlisted path is answered.
    std::string query_reply = "%@1";
    // The answer to "%@24" whatever the value of entries. The default is an empty list.
    std::string list_reply = "%@NULL";
    int transport_result = OASVC_CLIENT_OK;
    // The process that answers on the pipe.
    unsigned long server_process_id = 0;
    // Every request in the order sent, including those whose transport result is a failure.
    std::vector<std::string> requests;
    // What the service manager reports; set by the tests apart from server_process_id, so that the
    // two can disagree.
    QorctlServiceInfo service;
    SvcScanSettings settings;
    // When not 0, the reload request fails with this error and the published state stays as it
    // was.
    unsigned long reload_error = 0;
    // Counts attempts, so a failed one is included.
    int reloads = 0;
    // The answer to each long path lookup, whatever path is asked about. Empty stands for no long
    // name found.
    std::string long_path;
    // Whether the published state can be read at all. When false, qorctl is told that there is
    // none, even if state below holds values.
    bool has_state = false;
    SvcPublishedState state;
    // What a reload publishes once done.
    std::vector<std::wstring> reload_refused;
    // What the last function of the system returns. It is separate from settings.refused, so a
    // test can add refusals that the settings do not carry.
    std::vector<SvcSettingRefusal> refusals;
    // Entries the entry query (26) reads and release, block and remove (2, 3, 9) change; paths
    // holding "bad" the service does not change.
    std::map<std::string, bool> released_by_path;
    // Switches requests other than the list from the fixed query_reply to AnswerEntries, which
    // keeps track of changes between requests.
    bool entries = false;
};

// The entry-query side of the fake service.
std::string AnswerEntries(FakeMachine& machine, const std::string& request) {
    // Splits at each "%@". For "%@2%@C:\b.exe" the separators are at 0 and 3, which gives the
    // fields "2" and "C:\b.exe". The request has to start with a separator, because the code below
    // reads fields[0] without a check.
    std::vector<std::string> fields;
    for (size_t at = 0; (at = request.find("%@", at)) != std::string::npos; at += 2) {
        const size_t next = request.find("%@", at + 2);
        // Without a further separator the length is npos, which makes substr take the rest of the
        // text.
        fields.push_back(request.substr(at + 2, next == std::string::npos ? next : next - at - 2));
    }
    if (fields[0] == "26") {
        // The lookup compares the exact spelling, so a path in other letter case counts as
        // unlisted.
        const auto found = machine.released_by_path.find(fields[1]);
        if (found == machine.released_by_path.end()) return "%@NULL";
        return MakeEntryReply(found->first, found->second, "T", "20260101000000");
    }
    // Field 0 is the request code, so the paths start at 1; one request may carry several.
    for (size_t i = 1; i < fields.size(); ++i) {
        // The path is skipped but the reply below is still "%@0". A caller that trusted the reply
        // would report a change that did not happen; it has to look at the entry again.
        if (fields[i].find("bad") != std::string::npos) continue;
        if (fields[0] == "9") machine.released_by_path.erase(fields[i]);
        if (fields[0] == "2" || fields[0] == "3")
            machine.released_by_path[fields[i]] = fields[0] == "2";
    }
    return "%@0";
}
// The functions in FakeSystem capture nothing and reach their machine through this pointer. It
// names the machine given to the latest FakeSystem call, so only one machine is in use at a time,
// and it must outlive the runs on it.
FakeMachine* g_machine = nullptr;

QorctlSystem FakeSystem(FakeMachine& machine) {
    g_machine = &machine;
    // Puts an empty set in place, replacing what the machine held. A test with exclusions of its
    // own therefore assigns them after calling FakeSystem.
    machine.settings.exclusions = std::make_shared<ScanExclusions>(&SvcSameTextIgnoringCase);
    // The functions are matched by position: transport, service information, settings, reload,
    // long path, published state and refusals.
    return QorctlSystem{
        [](const std::string& request, std::string* reply, bool, unsigned long* server_process_id) {
            // Recorded before the result is decided, so a test that expects no requests also
            // notices attempts that fail.
            g_machine->requests.push_back(request);
            // The caller may pass null when it does not need the process id. After a failure the
            // id is 0, so no published state can be matched to a server that did not answer.
            if (server_process_id != nullptr)
                *server_process_id = g_machine->transport_result == OASVC_CLIENT_OK
                                         ? g_machine->server_process_id
                                         : 0;
            *reply = request == "%@24"    ? g_machine->list_reply
                     : g_machine->entries ? AnswerEntries(*g_machine, request)
                                          : g_machine->query_reply;
            return g_machine->transport_result;
        },
        [] { return g_machine->service; },
        [] { return g_machine->settings; },
        [] {
            ++g_machine->reloads;
            // A successful reload is finished by the time the call returns. The counters make it a
            // new one: with 5 started and 4 done before the call, both are 6 afterwards.
            if (g_machine->reload_error == 0) {
                SvcPublishedState& state = g_machine->state;
                state.reloads_done = ++state.reloads_started;
                state.reload_changes = L"nothing changed";
                state.reload_refused = g_machine->reload_refused;
            }
            return g_machine->reload_error;
        },
        [](const std::string&) { return g_machine->long_path; },
        [](SvcPublishedState* state) {
            *state = g_machine->state;
            // The state is copied out in either case, so only this result tells the caller whether
            // to use it.
            return g_machine->has_state;
        },
        [](const SvcScanSettings&) { return g_machine->refusals; }};
}

// Like RunTool, but for a system that answers for the service manager, settings and published
// state too. Here as well the braces make the tool finish before its output is read.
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
    // The letter case row and the short name row are both unlisted, and the hint names the
    // spelling in the list. In the row where the list holds the asked spelling exactly, the
    // refusal is a real one. A list that is itself refused proves nothing, so that exit code stays
    // QORCTL_REFUSED.
    const struct {
        const char* asked;
        const char* list_reply;
        const char* long_path;
        int exit_code;
        const char* hint;  // a listed path the hint names, or null
    } cases[] = {
        {"C:\\a.exe", "%@NULL", "", QORCTL_NOT_LISTED, nullptr},
        {"C:\\a.exe", "%@C:\\b.exe%@0%@T%@0", "", QORCTL_NOT_LISTED, nullptr},
        {"C:\\A.EXE", "%@C:\\a.exe%@0%@T%@0", "", QORCTL_NOT_LISTED, "C:\\a.exe"},
        {"C:\\PROGRA~1\\x.exe", "%@C:\\Program Files\\x.exe%@0%@T%@0", "C:\\Program Files\\x.exe",
         QORCTL_NOT_LISTED, "C:\\Program Files\\x.exe"},
        {"C:\\a.exe", "%@C:\\a.exe%@0%@T%@0", "", QORCTL_REFUSED, nullptr},
        {"C:\\a.exe", "%@1", "", QORCTL_REFUSED, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        // A new machine for each row, so that requests holds only this row's.
        FakeMachine machine;
        machine.list_reply = c.list_reply;
        machine.long_path = c.long_path;
        Outcome outcome = RunOn(FakeSystem(machine), {"query", c.asked});
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        // The order matters: the query goes first with the path as typed, and the list is fetched
        // only because the query was refused.
        EXPECT_EQ(machine.requests,
                  (std::vector<std::string>{std::string("%@6%@") + c.asked, "%@24"}));
        EXPECT_EQ(outcome.out, "");
        // Compares two conditions, so the phrase must be there for an unlisted path and must be
        // absent for a refusal.
        EXPECT_EQ(outcome.err.find("is not listed") != std::string::npos,
                  c.exit_code == QORCTL_NOT_LISTED)
            << outcome.err;
        EXPECT_EQ(outcome.err.find("hint") != std::string::npos, c.hint != nullptr) << outcome.err;
        if (c.hint) {
            EXPECT_NE(outcome.err.find(c.hint), std::string::npos) << outcome.err;
        }
    }
    FakeMachine machine;
    // State 1 is a released entry; it is offered as another spelling just as a blocked one is.
    machine.list_reply = "%@C:\\a.exe%@1%@T%@0";
    Outcome json = RunOn(FakeSystem(machine), {"--json", "query", "C:\\A.exe"});
    EXPECT_EQ(json.exit_code, QORCTL_NOT_LISTED);
    // With --json the other spellings come in listed_as on standard output and no hint text has to
    // be parsed.
    EXPECT_EQ(json.out,
              "{\"schema\":1,\"path\":\"C:\\\\A.exe\",\"listed\":false,"
              "\"listed_as\":[\"C:\\\\a.exe\"]}\n");
}

// A complete published protection in which only the level and the engine library vary, the two
// values that decide the exit code. The level must not be null; the status table calls this only
// for rows that have one.
SvcPublishedProtection Protection(const wchar_t* level, const wchar_t* library) {
    SvcPublishedProtection protection;
    protection.level = level;
    protection.reason = L"every access is scanned";
    protection.since = L"2027-01-03 10:00:00";
    // As many engines as slots, so the count gives no reason of its own to call the machine
    // unprotected.
    protection.engines = 6;
    protection.engine_slots = 6;
    protection.engine_library = library;
    protection.database_time = L"2027-01-02 09:00:00";
    protection.database_version = L"7.1";
    protection.self_test = L"detected";
    protection.self_test_time = L"2027-01-03 10:00:01";
    return protection;
}

// A service that answers exits 0 only when it published that it protects the machine with the
// suite's libraries. A standalone run, which the service manager does not know, is the process
// that answers on the pipe.
TEST(Qorctl, StatusExitsNonZeroUnlessTheMachineIsProtected) {
    // The row's exit code depends on three things together: a published state must exist, it must
    // come from process 9, and its level must be protecting. With all three met, the library still
    // decides between QORCTL_OK and QORCTL_EVALUATION.
    const struct {
        const wchar_t* level;  // null: nothing published
        const wchar_t* library;
        // Compared with process 9, which serves the pipe in every row. The value 8 stands for a
        // process that ran earlier.
        unsigned long published_by;
        int exit_code;
        const char* line;
        bool standalone = false;
    } cases[] = {
        {L"protecting", L"suite", 9, QORCTL_OK, "Protection:            protecting since"},
        {L"protecting", L"evaluation stand-in", 9, QORCTL_EVALUATION,
         "Engines:               6 of 6 (evaluation stand-in)"},
        {L"degraded", L"suite", 9, QORCTL_NOT_PROTECTED, "Protection:            degraded"},
        {L"not protecting", L"suite", 9, QORCTL_NOT_PROTECTED, "not protecting since"},
        {nullptr, nullptr, 9, QORCTL_NOT_PROTECTED,
         "Protection:            unknown (the service published none)"},
        // the values of an earlier process of the service are not this one's
        {L"protecting", L"suite", 8, QORCTL_NOT_PROTECTED, "Protection:            unknown"},
        {L"protecting", L"suite", 9, QORCTL_OK, "Protection:            protecting since", true},
        {L"protecting", L"evaluation stand-in", 9, QORCTL_EVALUATION,
         "Engines:               6 of 6 (evaluation stand-in)", true},
        // an earlier standalone run's values
        {L"protecting", L"suite", 8, QORCTL_NOT_PROTECTED, "Protection:            unknown", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standalone ? "standalone" : "service");
        FakeMachine machine;
        QorctlSystem system = FakeSystem(machine);
        // In a standalone row the service manager reports a stopped service with process id 0, so
        // the match with the published state can come only from the server's id on the pipe.
        machine.service = c.standalone ? QorctlServiceInfo{true, SERVICE_STOPPED, 0, "1.0.0"}
                                       : QorctlServiceInfo{true, SERVICE_RUNNING, 9, "1.0.0"};
        machine.server_process_id = 9;
        machine.has_state = c.level != nullptr;
        machine.state.process_id = c.published_by;
        machine.state.phase = L"started";
        // Rows without a level keep the empty protection; a null pointer could not be turned into
        // text.
        if (c.level) machine.state.protection = Protection(c.level, c.library);
        std::vector<std::string> arguments{"status"};
        if (c.standalone) arguments.push_back("--standalone");
        Outcome text = RunOn(system, arguments);
        EXPECT_EQ(text.exit_code, c.exit_code) << c.line;
        EXPECT_NE(text.out.find(c.line), std::string::npos) << text.out;
        // The same machine is asked again with one more argument, so text and JSON are compared on
        // identical state.
        arguments.push_back("--json");
        Outcome json = RunOn(system, arguments);
        EXPECT_EQ(json.exit_code, c.exit_code) << c.line;
        // The JSON has a protection object only when the state was published by the process that
        // answers. In the other rows it is null, and not the old values.
        EXPECT_NE(json.out.find(c.level && c.published_by == 9 ? "\"protection\":{\"state\":"
                                                               : "\"protection\":null"),
                  std::string::npos)
            << json.out;
    }
}

// Fixes the complete text and JSON of status, so a change to any line, label or order has to be
// made here too.
TEST(Qorctl, StatusOfARunningService) {
    FakeMachine machine;
    QorctlSystem system = FakeSystem(machine);
    machine.service = {true, SERVICE_RUNNING, 1234, "1.2.3"};
    // Three entries with the states 0, 1 and 0, which status counts as 2 blocked and 1 released.
    machine.list_reply = "%@C:\\x.exe%@0%@T.A%@0%@C:\\y.exe%@1%@T.B%@0%@C:\\z.exe%@0%@T.C%@0";
    // Replaces the empty set that FakeSystem installed, so it has to come after that call.
    auto exclusions = std::make_shared<ScanExclusions>(&SvcSameTextIgnoringCase);
    exclusions->Add(EXCLUDED_FOLDER, L"C:\\build", nullptr);
    exclusions->Add(EXCLUDED_EXTENSION, L"obj", nullptr);
    machine.settings.exclusions = exclusions;
    // Each kind of exclusion has its own source. The programs kind is left alone and prints as
    // "none (default)".
    machine.settings.exclusion_sources[EXCLUDED_FOLDER] = SVC_SOURCE_LOCAL;
    machine.settings.exclusion_sources[EXCLUDED_EXTENSION] = SVC_SOURCE_POLICY;
    // The last member names the source whose value applies instead. The policy value is refused
    // and the local one takes over, which the text states as "the local value applies".
    machine.settings.refused.push_back(
        {L"ExcludedFolders", SVC_SOURCE_POLICY, L"build", L"not a full path", SVC_SOURCE_LOCAL});
    machine.settings.max_file_megabytes = 25;
    machine.settings.max_file_source = SVC_SOURCE_POLICY;
    // Status prints these refusals in this order. In the second one the refused source and the
    // applying source are both local: the text then says nothing about what applies, while the
    // JSON still names it.
    machine.refusals = {
        machine.settings.refused[0],
        {L"ExcludedFolder", SVC_SOURCE_LOCAL, L"REG_MULTI_SZ", L"not a setting", SVC_SOURCE_LOCAL}};
    machine.has_state = true;
    // Equal to the service's process id above; otherwise status would treat the state as an
    // earlier process's and show no protection.
    machine.state.process_id = 1234;
    machine.state.phase = L"started";
    machine.state.protection = Protection(L"protecting", L"suite");
    // Describes the settings as they are at this moment, so it must follow the assignments above.
    // Status later compares this text with the settings it reads, and while they agree no reload
    // is pending.
    machine.state.settings_in_force = SvcSettingsInForceText(machine.settings);

    Outcome text = RunOn(system, {"status"});
    EXPECT_EQ(text.exit_code, QORCTL_OK);
    EXPECT_EQ(text.out,
              "Service:               running (process 1234)\n"
              "Version:               1.2.3\n"
              "Command pipe:          answers as the service\n"
              "Protection:            protecting since 2027-01-03 10:00:00: every access is "
              "scanned\n"
              "Engines:               6 of 6 (suite)\n"
              "Signature database:    2027-01-02 09:00:00, version 7.1\n"
              "Self-test:             detected at 2027-01-03 10:00:01\n"
              "Scans failed:          0 in the last minute\n"
              "Entries:               3 (2 blocked, 1 released)\n"
              "Excluded folders:      C:\\build (local)\n"
              "Excluded extensions:   obj (policy)\n"
              "Excluded programs:     none (default)\n"
              "Largest file scanned:  25 MiB (policy)\n"
              "Failed scans:          denied (default)\n"
              "Refused setting:       Policy ExcludedFolders value \"build\" refused: not a full "
              "path; the local value applies\n"
              "Refused setting:       ExcludedFolder value \"REG_MULTI_SZ\" refused: not a "
              "setting\n");
    // One list request serves both as proof that the pipe answers and as the source of the entry
    // counts.
    EXPECT_EQ(machine.requests, std::vector<std::string>{"%@24"});

    Outcome json = RunOn(system, {"--json", "status"});
    EXPECT_EQ(json.exit_code, QORCTL_OK);
    EXPECT_EQ(json.out,
              "{\"schema\":1,\"service\":{\"state\":\"running\",\"process_id\":1234,"
              "\"version\":\"1.2.3\",\"phase\":\"started\"},\"protection\":{\"state\":"
              "\"protecting\",\"reason\":\"every access is scanned\",\"since\":"
              "\"2027-01-03 10:00:00\",\"engines\":6,\"engine_slots\":6,\"engine_library\":"
              "\"suite\",\"signature_database\":{\"time\":\"2027-01-02 09:00:00\",\"version\":"
              "\"7.1\"},\"self_test\":{\"result\":\"detected\",\"time\":\"2027-01-03 10:00:01\"},"
              "\"failed_scans_last_minute\":0},\"pipe\":{\"answers\":true,\"error\":null},"
              "\"entries\":{\"total\":3,\"blocked\":2,\"released\":1},"
              "\"settings\":{\"excluded_folders\":[\"C:\\\\build\"],"
              "\"excluded_extensions\":[\"obj\"],\"excluded_programs\":[],"
              "\"max_file_megabytes\":25,\"failed_scans\":\"denied\",\"sources\":{"
              "\"excluded_folders\":\"local\",\"excluded_extensions\":\"policy\","
              "\"excluded_programs\":\"default\",\"max_file_megabytes\":\"policy\","
              "\"failed_scans\":\"default\"},\"refused\":[{\"setting\":\"ExcludedFolders\","
              "\"source\":\"policy\",\"value\":\"build\",\"reason\":\"not a full path\","
              "\"applies\":\"local\"},{\"setting\":\"ExcludedFolder\",\"source\":\"local\","
              "\"value\":\"REG_MULTI_SZ\",\"reason\":\"not a setting\",\"applies\":\"local\"}],"
              "\"pending_reload\":false}}\n");

    // The registry changed after the service read it: what status shows is not yet in force.
    machine.settings.max_file_megabytes = 30;
    text = RunOn(system, {"status"});
    EXPECT_NE(text.out.find("Settings:              changed since the service read them; qorctl "
                            "reload puts them in force\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(RunOn(system, {"status", "--json"}).out.find("\"pending_reload\":true}}"),
              std::string::npos);
}

// Two sources are combined: the service manager gives the state and the transport result gives the
// error and the exit code. A service that is not installed and one that is stopped share an exit
// code and differ only in the state.
TEST(Qorctl, StatusSaysWhyTheServiceDoesNotAnswer) {
    const struct {
        // The members are: whether the service is installed, its state, its process id and its
        // version.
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
        // Checks the state and the pipe separately, because a running service can still have a
        // pipe that does not answer as it should.
        EXPECT_NE(json.out.find(std::string("\"pipe\":{\"answers\":false,\"error\":\"") + c.error +
                                "\"}"),
                  std::string::npos)
            << json.out;
        // The fake fills in an empty list even when the transport fails. Null shows that qorctl
        // does not count entries from a reply that came with a failure.
        EXPECT_NE(json.out.find("\"entries\":null"), std::string::npos) << json.out;
        // Status reports an unreachable pipe as part of its answer, so with --json nothing goes to
        // the error stream.
        EXPECT_EQ(json.err, "");
    }
}

// The service counts a reload as started before it reads the settings and as done once they are
// in force; qorctl returns after a reload that started after its request.
TEST(Qorctl, ReloadWaitsForTheServicesOutcome) {
    const struct {
        std::vector<std::string> arguments;
        unsigned long error;
        // False makes the published state come from process 76 while the service is process 77.
        bool published;
        std::vector<std::wstring> refused;
        int exit_code;
        // A reload that fails still counts as one attempt; 0 means that the arguments were
        // rejected before the service was asked.
        int reloads;
        const char* out;
    } cases[] = {
        {{"reload"}, 0, true, {}, QORCTL_OK, 1, "Settings reloaded: nothing changed\n"},
        {{"reload", "--json"},
         0,
         true,
         {L"X value \"1\" refused: why"},
         QORCTL_SETTINGS_REFUSED,
         1,
         "{\"schema\":1,\"reloaded\":true,\"changes\":\"nothing changed\",\"refused\":[\"X "
         "value \\\"1\\\" refused: why\"]}\n"},
        {{"reload"},
         0,
         true,
         {L"X refused"},
         QORCTL_SETTINGS_REFUSED,
         1,
         "Settings reloaded: nothing changed\nRefused setting: X refused\n"},
        // a service that publishes nothing (or an earlier process's values) cannot confirm it
        {{"reload"}, 0, false, {}, QORCTL_UNREACHABLE, 1, ""},
        {{"reload"}, ERROR_SERVICE_NOT_ACTIVE, true, {}, QORCTL_UNREACHABLE, 1, ""},
        {{"reload"}, ERROR_SERVICE_DOES_NOT_EXIST, true, {}, QORCTL_UNREACHABLE, 1, ""},
        {{"reload"}, ERROR_ACCESS_DENIED, true, {}, QORCTL_ACCESS_DENIED, 1, ""},
        {{"reload", "now"}, 0, true, {}, QORCTL_USAGE, 0, ""},
        {{"--standalone", "reload"}, 0, true, {}, QORCTL_USAGE, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back() + " " + std::to_string(c.error));
        FakeMachine machine;
        QorctlSystem system = FakeSystem(machine);
        machine.service = {true, SERVICE_RUNNING, 77, "1.0.0"};
        // A running service alone is reason to refuse --standalone. Stopping it here makes sure
        // that the combination with reload is what is refused.
        if (c.arguments[0] == "--standalone") machine.service.state = SERVICE_STOPPED;
        machine.has_state = true;
        machine.state.process_id = c.published ? 77 : 76;
        // a reload in progress when qorctl asks: its outcome is not the one awaited
        machine.state.reloads_started = 5;
        // Reload 5 is still running at this point. Its end would bring the done count to 5, which
        // must not satisfy qorctl; the fake's reload brings it to 6.
        machine.state.reloads_done = 4;
        machine.reload_error = c.error;
        machine.reload_refused = c.refused;
        Outcome outcome = RunOn(system, c.arguments);
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(machine.reloads, c.reloads);
        // A reload goes through the service manager's side of the system, so the command pipe must
        // stay unused.
        EXPECT_TRUE(machine.requests.empty());
        EXPECT_EQ(outcome.out, c.out);
        // Refused settings are part of the reload's result and are printed on standard output; the
        // error stream is for reloads that did not happen or could not be confirmed.
        EXPECT_EQ(outcome.err.empty(),
                  c.exit_code == QORCTL_OK || c.exit_code == QORCTL_SETTINGS_REFUSED);
    }
}

// The published phase is enough to answer, provided that it comes from the running process. Asking
// the pipe during this time could only fail and would report the wrong reason.
TEST(Qorctl, StatusDuringTheStartDelaySaysStartingWithoutAskingThePipe) {
    FakeMachine machine;
    QorctlSystem system = FakeSystem(machine);
    machine.service = {true, SERVICE_RUNNING, 9, "1.0.0"};
    machine.has_state = true;
    machine.state.process_id = 9;
    machine.state.phase = L"starting";
    Outcome text = RunOn(system, {"status"});
    EXPECT_EQ(text.exit_code, QORCTL_STARTING);
    EXPECT_NE(text.out.find("running (process 9), starting: no access is scanned"),
              std::string::npos)
        << text.out;
    Outcome json = RunOn(system, {"status", "--json"});
    EXPECT_EQ(json.exit_code, QORCTL_STARTING);
    EXPECT_NE(
        json.out.find(
            "\"phase\":\"starting\"},\"protection\":null,\"pipe\":{\"answers\":false,\"error\":"
            "\"starting\"}"),
        std::string::npos)
        << json.out;
    // Covers both runs above, the text one and the JSON one.
    EXPECT_TRUE(machine.requests.empty());
    // the values of an earlier process of the service are not this one's: the pipe is asked,
    // and nothing proves the machine protected
    machine.state.process_id = 8;
    // Process 8 is not the running process 9, so the phase "starting" is ignored. The fake pipe
    // answers, but no valid protection is known, hence QORCTL_NOT_PROTECTED and not
    // QORCTL_STARTING.
    EXPECT_EQ(RunOn(system, {"status"}).exit_code, QORCTL_NOT_PROTECTED);
    EXPECT_FALSE(machine.requests.empty());
}

TEST(Qorctl, StandaloneIsRefusedWhileTheInstalledServiceRuns) {
    // A service that is starting or stopping counts as running here, since it may hold the pipe as
    // well.
    for (DWORD state : {SERVICE_RUNNING, SERVICE_START_PENDING, SERVICE_STOP_PENDING}) {
        FakeMachine machine;
        QorctlSystem system = FakeSystem(machine);
        machine.service = {true, state, 9, "1.0.0"};
        Outcome outcome = RunOn(system, {"--standalone", "list"});
        EXPECT_EQ(outcome.exit_code, QORCTL_USAGE) << state;
        EXPECT_NE(outcome.err.find("--standalone is refused"), std::string::npos) << outcome.err;
        // The refusal has to come before the first request, not after an answer.
        EXPECT_TRUE(machine.requests.empty());
    }
    FakeMachine machine;
    QorctlSystem system = FakeSystem(machine);
    machine.service = {true, SERVICE_STOPPED, 0, "1.0.0"};
    // A stopped service is no obstacle, and the option is accepted after the verb too.
    EXPECT_EQ(RunOn(system, {"list", "--standalone"}).exit_code, QORCTL_OK);
}

// Release, block and remove say per path what the list holds afterwards; an unlisted path is
// not sent, so nothing changes and no decision is logged.
TEST(Qorctl, ChangesSayWhatTheyDidToEachPath) {
    // With several paths the exit code is that of the worst outcome: a refusal outranks a path
    // that is not listed, which outranks success. A path already in the wanted state is a success
    // although nothing is sent for it.
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> sent;  // the change request, empty when none was sent
        int exit_code;
        const char* out;
    } cases[] = {
        {{"release", "C:\\b.exe"}, {"%@2%@C:\\b.exe"}, QORCTL_OK, "released: C:\\b.exe\n"},
        {{"release", "C:\\none.exe"}, {}, QORCTL_NOT_LISTED, "not listed: C:\\none.exe\n"},
        {{"release", "C:\\r.exe"}, {}, QORCTL_OK, "already released: C:\\r.exe\n"},
        {{"release", "C:\\none.exe", "C:\\b.exe"},
         {"%@2%@C:\\b.exe"},
         QORCTL_NOT_LISTED,
         "not listed: C:\\none.exe\nreleased: C:\\b.exe\n"},
        {{"block", "C:\\r.exe"}, {"%@3%@C:\\r.exe"}, QORCTL_OK, "blocked: C:\\r.exe\n"},
        {{"block", "C:\\b.exe"}, {}, QORCTL_OK, "already blocked: C:\\b.exe\n"},
        {{"block", "C:\\none.exe"}, {}, QORCTL_NOT_LISTED, "not listed: C:\\none.exe\n"},
        {{"remove", "C:\\r.exe"}, {"%@9%@C:\\r.exe"}, QORCTL_OK, "removed: C:\\r.exe\n"},
        {{"remove", "C:\\none.exe"}, {}, QORCTL_NOT_LISTED, "not listed: C:\\none.exe\n"},
        // the service answered, but the entry did not change
        {{"release", "C:\\bad.exe", "C:\\none.exe"},
         {"%@2%@C:\\bad.exe"},
         QORCTL_REFUSED,
         "refused: C:\\bad.exe\nnot listed: C:\\none.exe\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        FakeMachine machine;
        QorctlSystem system = FakeSystem(machine);
        // Requests now reach AnswerEntries, so the entry queries see the effect of the changes
        // sent before them.
        machine.entries = true;
        // One blocked entry, one released entry, and one blocked entry that the fake refuses to
        // change because its path holds "bad".
        machine.released_by_path = {
            {"C:\\b.exe", false}, {"C:\\r.exe", true}, {"C:\\bad.exe", false}};
        Outcome outcome = RunOn(system, c.arguments);
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(outcome.out, c.out);
        std::vector<std::string> changes;
        for (const std::string& request : machine.requests) {
            // Drops the entry queries, whose number is a detail of qorctl, and keeps the requests
            // that change something. The prefix "%@26" is four characters long.
            if (request.compare(0, 4, "%@26") != 0) changes.push_back(request);
        }
        EXPECT_EQ(changes, c.sent);
        EXPECT_EQ(outcome.err.empty(), c.exit_code == QORCTL_OK) << outcome.err;
    }
    FakeMachine machine;
    QorctlSystem system = FakeSystem(machine);
    machine.entries = true;
    machine.released_by_path = {{"C:\\b.exe", false}};
    Outcome json = RunOn(system, {"release", "C:\\b.exe", "C:\\x.exe", "--json"});
    EXPECT_EQ(json.exit_code, QORCTL_NOT_LISTED);
    // The object ends with the exit code because the run did not fully succeed; the successful add
    // in the command line table has no such member.
    EXPECT_EQ(json.out,
              "{\"schema\":1,\"verb\":\"release\",\"paths\":[{\"path\":\"C:\\\\b.exe\","
              "\"outcome\":\"released\"},{\"path\":\"C:\\\\x.exe\",\"outcome\":\"not_listed\"}],"
              "\"exit_code\":6}\n");
}

int ServedByThisProcess(const std::string& request, std::string* reply, bool accept_standalone,
                        unsigned long* server_process_id) {
    // Names this process as the service, so a server thread inside the test passes the check of
    // who serves the pipe. The rest of the sending code runs as it is.
    return SendToCommandPipeServedBy(GetCurrentProcessId(), request, reply, accept_standalone,
                                     server_process_id);
}

// The one test here that sends the tool's commands through a real pipe to the real server code,
// which runs on a thread of this process.
TEST(Qorctl, TalksToALiveServer) {
    BlackListManager list;
    list.InitializeLock();
    ScratchFolder folder;
    // The file is really created, because the list command reports existing files only.
    std::string file = folder.MakeFile("listed.exe");
    ASSERT_EQ(list.AddEntry(file.c_str(), "T.L"), 0);
    OasvcServerPipe server;
    // Set before the thread starts, so that the server has its list from the first request on.
    server.SetBlackList(&list);
    HANDLE thread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &OasvcServerPipe::ServerThreadProc, &server, 0, nullptr));
    ASSERT_NE(thread, nullptr);
    DWORD start = GetTickCount();
    // The thread needs time to create the pipe, and until then the wait fails at once. After ten
    // seconds the test goes on, and the expectations below report the failure.
    while (!WaitNamedPipeA(OASVC_COMMAND_PIPE_NAME, 100) && GetTickCount() - start < 10000)
        Sleep(10);

    Outcome listed = RunTool({"list"}, &ServedByThisProcess);
    EXPECT_EQ(listed.exit_code, QORCTL_OK);
    // The threat column is never narrower than its heading: THREAT has 6 characters plus 2 spaces,
    // so the three letters of T.L are followed by five spaces.
    EXPECT_NE(listed.out.find("  T.L     " + file), std::string::npos) << listed.out;
    // The word would stand in the time column, so its absence shows that AddEntry recorded a
    // usable time.
    EXPECT_EQ(listed.out.find("unknown"), std::string::npos) << listed.out;
    EXPECT_EQ(RunTool({"query", file}, &ServedByThisProcess).out, "T.L\n");
    // Changing commands need the filter connection, which this server has not got.
    EXPECT_EQ(RunTool({"release", file}, &ServedByThisProcess).exit_code, QORCTL_REFUSED);

    server.Stop();
    // The thread works on server and list, which are locals of this test, so it has to end before
    // they are destroyed.
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
}

// Who serves the pipe decides whether the request leaves qorctl: the service the service control
// manager reports, or, on request, a standalone run while no service runs. This process serves
// the pipe here; the service's process id is given.
TEST(Qorctl, SendsOnlyToTheRunningServiceOrAnAcceptedStandaloneRun) {
    const DWORD self = GetCurrentProcessId();
    // Any number other than this process's id will do; it is only compared and no such process has
    // to exist.
    const DWORD another = self + 4;
    const struct {
        // 0 means that no service runs, the only case in which accepting a standalone run makes a
        // difference.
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
        // A server takes one connection and the pipe name allows one instance, so each row makes
        // its own and destroys it before the next row.
        RecordingServer server("%@NULL");
        std::string reply;
        // Starts at a value that is neither 0 nor expected, so the last check shows that the call
        // itself wrote the 0.
        unsigned long server_process_id = 1;
        EXPECT_EQ(SendToCommandPipeServedBy(c.service_process_id, "%@4", &reply, c.standalone,
                                            &server_process_id),
                  c.result)
            << c.service_process_id << c.standalone;
        // The request and the byte count belong to the server's thread until it has ended.
        server.Finish();
        bool sent = c.result == OASVC_CLIENT_OK;
        // The explicit length of 4 keeps the terminating NUL, which is sent as part of the
        // request.
        EXPECT_EQ(server.request(), sent ? std::string("%@4", 4) : "");
        // Four bytes of length field and four of text make 8. For a server that is not accepted,
        // not even the length field may leave the client.
        EXPECT_EQ(server.bytes_received(), sent ? 8u : 0u);
        EXPECT_EQ(reply, sent ? "%@NULL" : "");
        // What a standalone run's status is matched against.
        EXPECT_EQ(server_process_id, sent ? self : 0u);
    }
}

// The service control manager's answer, as a test sets it: how many calls fail before it says
// that this process is the service (kNeverSays: every call fails).
const int kNeverSays = -1;
// Counts down across calls, so each row sets it again before sending.
int g_manager_failures_left = 0;

bool ManagerSaysThisProcess(unsigned long* process_id) {
    *process_id = 0;
    // Tested first, because -1 is not above 0 and would otherwise fall through to the success
    // below.
    if (g_manager_failures_left == kNeverSays) return false;
    if (g_manager_failures_left > 0) {
        // With 2 to start from, the first two calls fail and the third reports this process.
        --g_manager_failures_left;
        return false;
    }
    *process_id = GetCurrentProcessId();
    return true;
}

// A manager that cannot say which process is the service leaves the server unknown: the request
// goes out only once it says, and never to a standalone run meanwhile, which the service may be.
TEST(Qorctl, SendsNothingWhileTheServiceManagerCannotSay) {
    // The first row shows that the question is asked again until it is answered. The second
    // accepts a standalone run and still must not send: an unanswered question is not the same as
    // no service running.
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
        // If no client ever opens the pipe, this waits until the server's ten-second limit for a
        // connection has passed.
        server.Finish();
        EXPECT_EQ(server.bytes_received(), c.result == OASVC_CLIENT_OK ? 8u : 0u) << c.failures;
    }
}

TEST(Qorctl, ServerMayIdentifyButNotImpersonateTheCaller) {
    // On a system that ignores the client's choice, the server would record a higher level
    // whatever qorctl asked for, and the test would say nothing about qorctl.
    if (!PipeServerGetsNoMoreThanTheLevelAClientAllows()) {
        GTEST_SKIP() << "this system's pipe servers ignore the level a client allows (Wine)";
    }
    RecordingServer server("%@NULL");
    std::string reply;
    // Sending has to succeed, because the server measures the level only after it has read the
    // length field.
    ASSERT_EQ(SendToCommandPipeServedBy(GetCurrentProcessId(), "%@4", &reply, false),
              OASVC_CLIENT_OK);
    server.Finish();
    // Equality checks both sides: -1 would mean that the server could not identify the caller at
    // all, and 2 that it could act as the caller.
    EXPECT_EQ(server.impersonation_level(), SecurityIdentification);
}

// A refused command names what may be wrong with a short name: the service expands one only
// for a file that exists.
TEST(QorctlTest, ARefusedShortNameIsExplained) {
    g_transport_result = OASVC_CLIENT_OK;
    g_reply = "%@1";
    // Two refused paths, of which only the first holds a tilde and digit as short names do.
    Outcome refused = RunTool({"release", "C:\\PROGRA~1\\TOOL.EXE", "C:\\x.exe"}, FakeTransport);
    EXPECT_EQ(refused.exit_code, QORCTL_REFUSED);
    EXPECT_NE(refused.err.find("C:\\PROGRA~1\\TOOL.EXE may hold a short (8.3) name"),
              std::string::npos)
        << refused.err;
    // The second path is refused as well, but with no short name in it the explanation must not
    // appear.
    EXPECT_EQ(refused.err.find("C:\\x.exe may"), std::string::npos);
    FakeMachine machine;
    QorctlSystem system = FakeSystem(machine);
    machine.entries = true;
    // Here the entry is listed under the short spelling itself, so the release succeeds and no
    // explanation is due.
    machine.released_by_path = {{"C:\\PROGRA~1\\TOOL.EXE", false}};
    EXPECT_EQ(RunOn(system, {"release", "C:\\PROGRA~1\\TOOL.EXE"}).err, "");
}

}  // namespace
