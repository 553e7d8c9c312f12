#include "qorctl.h"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "oasvc_client_pipe.h"
#include "pipe_protocol.h"
#include "svc_event_log.h"

namespace {

const char kStandaloneOption[] = "--standalone";
const char kJsonOption[] = "--json";
// Raised when a field's meaning changes; new fields may be added without it.
const int kJsonSchema = 1;

const char kUsage[] =
    "usage: qorctl [--standalone] [--json] list\n"
    "       qorctl [--standalone] [--json] query <path>\n"
    "       qorctl [--standalone] [--json] status\n"
    "       qorctl [--standalone] add <path> [threat]\n"
    "       qorctl [--standalone] release <path>...\n"
    "       qorctl [--standalone] block <path>...\n"
    "       qorctl [--standalone] remove <path>\n"
    "       qorctl [--standalone] scan-delete <path>...\n"
    "       qorctl reload\n"
    "       qorctl [--standalone] --raw <request text>\n"
    "Paths and threat names must not be empty or contain \"%@\".\n"
    "--standalone also accepts a service run with the word standalone while the\n"
    "installed service is not running. --json prints one JSON object.\n"
    "Exit codes: 0 done, 1 refused, 2 usage, 3 service not running or no reply,\n"
    "4 pipe not served by the service, 5 access denied, 6 not listed.\n";

// Status and reload ask the service manager; the others are commands of the pipe.
enum VerbKind { VERB_COMMAND, VERB_STATUS, VERB_RELOAD };

struct Verb {
    const char* name;
    int code;
    size_t min_paths;
    size_t max_paths;
    bool json;  // only verbs that read print JSON
    VerbKind kind;
};

const size_t kAnyNumber = std::numeric_limits<size_t>::max();

const Verb kVerbs[] = {
    {"list", CMD_LIST, 0, 0, true, VERB_COMMAND},
    {"query", CMD_QUERY, 1, 1, true, VERB_COMMAND},
    {"add", CMD_ADD, 1, 2, false, VERB_COMMAND},
    {"release", CMD_RELEASE, 1, kAnyNumber, false, VERB_COMMAND},
    {"block", CMD_BLOCK, 1, kAnyNumber, false, VERB_COMMAND},
    {"remove", CMD_REMOVE, 1, 1, false, VERB_COMMAND},
    {"scan-delete", CMD_SCAN_DELETE, 1, kAnyNumber, false, VERB_COMMAND},
    {"status", CMD_NONE, 0, 0, true, VERB_STATUS},
    {"reload", CMD_NONE, 0, 0, false, VERB_RELOAD},
};

const Verb* FindVerb(const std::string& name) {
    for (const Verb& verb : kVerbs) {
        if (name == verb.name) return &verb;
    }
    return nullptr;
}

struct Options {
    bool standalone = false;
    bool json = false;
};

// Takes the options in front of the verb, in any order, each at most once.
std::vector<std::string> TakeOptions(const std::vector<std::string>& command_line,
                                     Options* options) {
    size_t taken = 0;
    for (; taken < command_line.size(); ++taken) {
        const std::string& word = command_line[taken];
        if (word == kStandaloneOption && !options->standalone) {
            options->standalone = true;
        } else if (word == kJsonOption && !options->json) {
            options->json = true;
        } else {
            break;
        }
    }
    return std::vector<std::string>(command_line.begin() + taken, command_line.end());
}

// "%@" would split a value into two arguments, so the service would act on another path.
bool IsSendable(const std::string& value) {
    return !value.empty() && value.find(PIPE_SEPARATOR) == std::string::npos;
}

std::string BuildRequest(const Verb& verb, const std::vector<std::string>& arguments) {
    std::string request = PIPE_SEPARATOR + std::to_string(verb.code);
    for (size_t i = 1; i < arguments.size(); ++i) request += PIPE_SEPARATOR + arguments[i];
    // The service refuses an add without a threat name.
    if (verb.code == CMD_ADD && arguments.size() == 2)
        request += std::string(PIPE_SEPARATOR) + "Unknown";
    return request;
}

std::wstring AnsiToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int length = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(length > 0 ? static_cast<size_t>(length) : 0, L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), static_cast<int>(text.size()),
                            wide.data(), length);
    }
    return wide;
}

std::string WideTo(UINT code_page, const std::wstring& text) {
    if (text.empty()) return std::string();
    const int length = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string narrow(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                            length, nullptr, nullptr);
    }
    return narrow;
}

// A JSON string of UTF-8 text.
std::string Json(const std::string& utf8) {
    std::string quoted = "\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

std::string JsonAnsi(const std::string& ansi) { return Json(WideTo(CP_UTF8, AnsiToWide(ansi))); }

std::string JsonWide(const std::wstring& wide) { return Json(WideTo(CP_UTF8, wide)); }

std::string JsonWideArray(const std::vector<std::wstring>& values) {
    std::string array = "[";
    for (const std::wstring& value : values) {
        if (array.size() > 1) array += ",";
        array += JsonWide(value);
    }
    return array + "]";
}

std::string JsonAnsiArray(const std::vector<std::string>& values) {
    std::string array = "[";
    for (const std::string& value : values) {
        if (array.size() > 1) array += ",";
        array += JsonAnsi(value);
    }
    return array + "]";
}

void PrintJson(FILE* out, const std::string& fields) {
    std::fprintf(out, "{\"schema\":%d,%s}\n", kJsonSchema, fields.c_str());
}

const char* ErrorName(int exit_code) {
    switch (exit_code) {
        case QORCTL_REFUSED:
            return "refused";
        case QORCTL_UNREACHABLE:
            return "unreachable";
        case QORCTL_NOT_THE_SERVICE:
            return "not_the_service";
        case QORCTL_ACCESS_DENIED:
            return "access_denied";
        case QORCTL_NOT_LISTED:
            return "not_listed";
    }
    return "failed";
}

void PrintJsonError(FILE* out, int exit_code) {
    PrintJson(out, std::string("\"error\":") + Json(ErrorName(exit_code)) +
                       ",\"exit_code\":" + std::to_string(exit_code));
}

void PrintList(const std::vector<ListedFile>& entries, FILE* out) {
    if (entries.empty()) {
        std::fprintf(out, "The black list holds no existing file.\n");
        return;
    }
    size_t threat_width = 6;
    for (const ListedFile& entry : entries) {
        threat_width = std::max(threat_width, entry.threat_name.size());
    }
    std::fprintf(out, "%-8s  %-*s  %s\n", "STATE", static_cast<int>(threat_width), "THREAT",
                 "PATH");
    for (const ListedFile& entry : entries) {
        std::fprintf(out, "%-8s  %-*s  %s\n", entry.released ? "released" : "blocked",
                     static_cast<int>(threat_width), entry.threat_name.c_str(), entry.path.c_str());
    }
}

void PrintJsonList(const std::vector<ListedFile>& entries, FILE* out) {
    std::string array = "[";
    for (const ListedFile& entry : entries) {
        if (array.size() > 1) array += ",";
        array += "{\"path\":" + JsonAnsi(entry.path) +
                 ",\"state\":" + Json(entry.released ? "released" : "blocked") +
                 ",\"threat\":" + JsonAnsi(entry.threat_name) + "}";
    }
    PrintJson(out, "\"entries\":" + array + "]");
}

FILE* NullOutput() {
    static FILE* null_output = std::fopen("NUL", "w");
    return null_output;
}

int Send(QorctlTransport transport, bool accept_standalone, const std::string& request,
         std::string* reply, FILE* err) {
    int result = transport(request, reply, accept_standalone);
    // Status asks quietly and says itself what failed.
    if (err == nullptr) err = NullOutput();
    if (result == OASVC_CLIENT_WRONG_SERVER) {
        std::fprintf(err,
                     "qorctl: the command pipe is not served by the running service %ls; nothing "
                     "was sent\n",
                     SVC_SERVICE_NAME);
        return QORCTL_NOT_THE_SERVICE;
    }
    if (result == OASVC_CLIENT_ACCESS_DENIED) {
        std::fprintf(err,
                     "qorctl: access to the command pipe denied: run qorctl as an administrator "
                     "from an elevated prompt\n");
        return QORCTL_ACCESS_DENIED;
    }
    if (result != OASVC_CLIENT_OK) {
        std::fprintf(err, "qorctl: the service is not running or does not answer (%d)\n", result);
        return QORCTL_UNREACHABLE;
    }
    if (*reply == REPLY_FAILED) {
        std::fprintf(err, "qorctl: the service refused the request\n");
        return QORCTL_REFUSED;
    }
    return QORCTL_OK;
}

// The listed paths that name the asked one in another spelling: another case, or its long form
// when it was given with short names.
std::vector<std::string> OtherSpellings(const QorctlSystem& system, const std::string& asked,
                                        const std::vector<ListedFile>& entries) {
    const std::wstring wide = AnsiToWide(asked);
    const std::wstring long_form = AnsiToWide(system.long_path(asked));
    std::vector<std::string> found;
    for (const ListedFile& entry : entries) {
        const std::wstring listed = AnsiToWide(entry.path);
        if (SvcSamePathIgnoringCase(listed, wide) ||
            (!long_form.empty() && SvcSamePathIgnoringCase(listed, long_form))) {
            found.push_back(entry.path);
        }
    }
    return found;
}

// The service answers a query of an unlisted path as it answers a refusal; the list tells them
// apart. QORCTL_REFUSED when it cannot.
int ExplainFailedQuery(const QorctlSystem& system, const Options& options, const std::string& asked,
                       FILE* out, FILE* err) {
    std::string reply;
    if (system.transport(BuildRequest(kVerbs[0], {"list"}), &reply, options.standalone) !=
        OASVC_CLIENT_OK) {
        return QORCTL_REFUSED;
    }
    std::vector<ListedFile> entries;
    if (!ParseListReply(reply, &entries)) return QORCTL_REFUSED;
    for (const ListedFile& entry : entries) {
        if (entry.path == asked) return QORCTL_REFUSED;
    }
    const std::vector<std::string> others = OtherSpellings(system, asked, entries);
    if (options.json) {
        PrintJson(out, "\"path\":" + JsonAnsi(asked) +
                           ",\"listed\":false,\"listed_as\":" + JsonAnsiArray(others));
    }
    std::fprintf(err, "qorctl: %s is not listed\n", asked.c_str());
    for (const std::string& other : others) {
        std::fprintf(err, "qorctl: hint: listed under another spelling of that name: %s\n",
                     other.c_str());
    }
    return QORCTL_NOT_LISTED;
}

int PrintReply(const Verb& verb, const std::string& reply, bool json, FILE* out) {
    const std::string query_prefix = MakeQueryReply("");
    if (verb.code == CMD_LIST) {
        std::vector<ListedFile> entries;
        if (!ParseListReply(reply, &entries)) {
            std::fprintf(out, "%s\n", reply.c_str());
            return QORCTL_OK;
        }
        json ? PrintJsonList(entries, out) : PrintList(entries, out);
    } else if (verb.code == CMD_QUERY && reply.compare(0, query_prefix.size(), query_prefix) == 0) {
        const std::string threat = reply.substr(query_prefix.size());
        if (json) {
            PrintJson(out, "\"listed\":true,\"threat\":" + JsonAnsi(threat));
        } else {
            std::fprintf(out, "%s\n", threat.c_str());
        }
    } else {
        std::fprintf(out, "done\n");
    }
    return QORCTL_OK;
}

// The service expands a short (8.3) name only for a file that exists.
void HintShortNames(const std::vector<std::string>& arguments, FILE* err) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i].find('~') == std::string::npos) continue;
        std::fprintf(err,
                     "qorctl: %s may hold a short (8.3) name; the service takes one only "
                     "for a file that exists, as its long name: give the long path\n",
                     arguments[i].c_str());
    }
}

int RunCommand(const QorctlSystem& system, const Options& options, const Verb& verb,
               const std::vector<std::string>& arguments, FILE* out, FILE* err) {
    std::string reply;
    int result =
        Send(system.transport, options.standalone, BuildRequest(verb, arguments), &reply, err);
    if (result == QORCTL_REFUSED && verb.code == CMD_QUERY) {
        result = ExplainFailedQuery(system, options, arguments[1], out, err);
        if (result == QORCTL_NOT_LISTED) return result;
    }
    if (result == QORCTL_REFUSED) HintShortNames(arguments, err);
    if (result != QORCTL_OK) {
        if (options.json) PrintJsonError(out, result);
        return result;
    }
    const int printed = PrintReply(verb, reply, options.json, out);
    // Written out now, not at the program's exit, so that a script sees when the service replied.
    std::fflush(out);
    return printed;
}

// The service's state as the service control manager names it.
const char* StateName(const QorctlServiceInfo& service) {
    if (!service.installed) return "not_installed";
    switch (service.state) {
        case SERVICE_STOPPED:
            return "stopped";
        case SERVICE_START_PENDING:
            return "start_pending";
        case SERVICE_STOP_PENDING:
            return "stop_pending";
        case SERVICE_RUNNING:
            return "running";
        case SERVICE_CONTINUE_PENDING:
            return "continue_pending";
        case SERVICE_PAUSE_PENDING:
            return "pause_pending";
        case SERVICE_PAUSED:
            return "paused";
    }
    return "unknown";
}

struct PipeStatus {
    int exit_code = QORCTL_UNREACHABLE;
    bool counted = false;
    size_t blocked = 0;
    size_t released = 0;
};

PipeStatus AskPipe(const QorctlSystem& system, const Options& options) {
    PipeStatus status;
    std::string reply;
    status.exit_code = Send(system.transport, options.standalone, BuildRequest(kVerbs[0], {"list"}),
                            &reply, nullptr);
    std::vector<ListedFile> entries;
    if (status.exit_code == QORCTL_OK && ParseListReply(reply, &entries)) {
        status.counted = true;
        for (const ListedFile& entry : entries)
            ++(entry.released ? status.released : status.blocked);
    }
    return status;
}

std::string NarrowList(const std::vector<std::wstring>& values) {
    return WideTo(CP_ACP, SvcJoinSettingValues(values));
}

// Where a setting in force came from: "policy", "local" or "default".
std::string Source(SvcSettingSource source) { return WideTo(CP_ACP, SvcSettingSourceName(source)); }

void PrintStatus(const QorctlServiceInfo& service, const PipeStatus& pipe,
                 const SvcScanSettings& settings, FILE* out) {
    std::fprintf(out, "Service:               %s", StateName(service));
    if (service.process_id != 0) std::fprintf(out, " (process %lu)", service.process_id);
    std::fprintf(out, "\nVersion:               %s\n",
                 service.version.empty() ? "unknown" : service.version.c_str());
    std::fprintf(
        out, "Command pipe:          %s\n",
        pipe.exit_code == QORCTL_OK ? "answers as the service" : ErrorName(pipe.exit_code));
    if (pipe.counted) {
        std::fprintf(out, "Entries:               %zu (%zu blocked, %zu released)\n",
                     pipe.blocked + pipe.released, pipe.blocked, pipe.released);
    } else {
        std::fprintf(out, "Entries:               unknown\n");
    }
    const SvcSettingSource* from = settings.exclusion_sources;
    std::fprintf(out, "Excluded folders:      %s (%s)\n",
                 NarrowList(settings.exclusions->Folders()).c_str(), Source(from[EXCLUDED_FOLDER]).c_str());
    std::fprintf(out, "Excluded extensions:   %s (%s)\n",
                 NarrowList(settings.exclusions->Extensions()).c_str(),
                 Source(from[EXCLUDED_EXTENSION]).c_str());
    std::fprintf(out, "Excluded programs:     %s (%s)\n",
                 NarrowList(settings.exclusions->Programs()).c_str(),
                 Source(from[EXCLUDED_PROGRAM]).c_str());
    std::fprintf(out, "Largest file scanned:  %u MiB (%s)\n", settings.max_file_megabytes,
                 Source(settings.max_file_source).c_str());
    std::fprintf(out, "Failed scans:          %s (%s)\n",
                 WideTo(CP_ACP, SvcFailedScanAnswer(settings.deny_on_scan_failure)).c_str(),
                 Source(settings.deny_on_scan_failure_source).c_str());
    for (const SvcSettingRefusal& refusal : settings.refused) {
        std::fprintf(out, "Refused setting:       %s\n",
                     WideTo(CP_ACP, SvcDescribeRefusal(refusal)).c_str());
    }
}

void PrintJsonStatus(const QorctlServiceInfo& service, const PipeStatus& pipe,
                     const SvcScanSettings& settings, FILE* out) {
    std::string refused = "[";
    for (const SvcSettingRefusal& refusal : settings.refused) {
        if (refused.size() > 1) refused += ",";
        refused += "{\"setting\":" + JsonWide(refusal.setting) +
                   ",\"source\":" + Json(Source(refusal.source)) +
                   ",\"value\":" + JsonWide(refusal.value) +
                   ",\"reason\":" + JsonWide(refusal.reason) +
                   ",\"applies\":" + Json(Source(refusal.applies)) + "}";
    }
    const SvcSettingSource* from = settings.exclusion_sources;
    const std::string sources =
        std::string("{\"excluded_folders\":") + Json(Source(from[EXCLUDED_FOLDER])) +
        ",\"excluded_extensions\":" + Json(Source(from[EXCLUDED_EXTENSION])) +
        ",\"excluded_programs\":" + Json(Source(from[EXCLUDED_PROGRAM])) +
        ",\"max_file_megabytes\":" + Json(Source(settings.max_file_source)) +
        ",\"failed_scans\":" + Json(Source(settings.deny_on_scan_failure_source)) + "}";
    refused += "]";
    const std::string entries = pipe.counted
                                    ? "{\"total\":" + std::to_string(pipe.blocked + pipe.released) +
                                          ",\"blocked\":" + std::to_string(pipe.blocked) +
                                          ",\"released\":" + std::to_string(pipe.released) + "}"
                                    : std::string("null");
    PrintJson(
        out,
        std::string("\"service\":{\"state\":") + Json(StateName(service)) +
            ",\"process_id\":" + std::to_string(service.process_id) +
            ",\"version\":" + (service.version.empty() ? "null" : Json(service.version)) +
            "},\"pipe\":{\"answers\":" + (pipe.exit_code == QORCTL_OK ? "true" : "false") +
            ",\"error\":" +
            (pipe.exit_code == QORCTL_OK ? "null" : Json(ErrorName(pipe.exit_code))) +
            "},\"entries\":" + entries +
            ",\"settings\":{\"excluded_folders\":" + JsonWideArray(settings.exclusions->Folders()) +
            ",\"excluded_extensions\":" + JsonWideArray(settings.exclusions->Extensions()) +
            ",\"excluded_programs\":" + JsonWideArray(settings.exclusions->Programs()) +
            ",\"max_file_megabytes\":" + std::to_string(settings.max_file_megabytes) +
            ",\"failed_scans\":" + JsonWide(SvcFailedScanAnswer(settings.deny_on_scan_failure)) +
            ",\"sources\":" + sources + ",\"refused\":" + refused + "}");
}

// 0 only when the service runs and answers on its pipe; else why not.
int RunStatus(const QorctlSystem& system, const Options& options, FILE* out) {
    const QorctlServiceInfo service = system.query_service();
    const PipeStatus pipe = AskPipe(system, options);
    const SvcScanSettings settings = system.read_settings();
    options.json ? PrintJsonStatus(service, pipe, settings, out)
                 : PrintStatus(service, pipe, settings, out);
    return pipe.exit_code;
}

int RunReload(const QorctlSystem& system, FILE* out, FILE* err) {
    const unsigned long error = system.request_reload();
    if (error == 0) {
        std::fprintf(out, "reload requested\n");
        return QORCTL_OK;
    }
    if (error == ERROR_ACCESS_DENIED) {
        std::fprintf(err,
                     "qorctl: the service manager refused the reload: run qorctl as an "
                     "administrator from an elevated prompt\n");
        return QORCTL_ACCESS_DENIED;
    }
    std::fprintf(err, "qorctl: the service %ls is not running (%lu)\n", SVC_SERVICE_NAME, error);
    return QORCTL_UNREACHABLE;
}

int Usage(FILE* err) {
    std::fputs(kUsage, err);
    return QORCTL_USAGE;
}

}  // namespace

int RunQorctl(const std::vector<std::string>& command_line, const QorctlSystem& system, FILE* out,
              FILE* err) {
    Options options;
    const std::vector<std::string> arguments = TakeOptions(command_line, &options);
    if (arguments.size() == 2 && arguments[0] == "--raw" && !options.json) {
        std::string reply;
        int result = Send(system.transport, options.standalone, arguments[1], &reply, err);
        if (result == QORCTL_OK || result == QORCTL_REFUSED) {
            std::fprintf(out, "%s\n", reply.c_str());
        }
        return result;
    }
    const Verb* verb = arguments.empty() ? nullptr : FindVerb(arguments[0]);
    size_t paths = arguments.empty() ? 0 : arguments.size() - 1;
    bool sendable =
        std::all_of(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), IsSendable);
    if (verb == nullptr || paths < verb->min_paths || paths > verb->max_paths || !sendable ||
        (options.json && !verb->json) || (options.standalone && verb->kind == VERB_RELOAD)) {
        if (!sendable) {
            std::fprintf(err, "qorctl: a path or threat name is empty or contains \"%%@\"\n");
        }
        return Usage(err);
    }
    if (verb->kind == VERB_STATUS) return RunStatus(system, options, out);
    if (verb->kind == VERB_RELOAD) return RunReload(system, out, err);
    return RunCommand(system, options, *verb, arguments, out, err);
}

int RunQorctl(const std::vector<std::string>& arguments, QorctlTransport transport, FILE* out,
              FILE* err) {
    QorctlSystem system = QorctlRealSystem();
    system.transport = transport;
    return RunQorctl(arguments, system, out, err);
}
