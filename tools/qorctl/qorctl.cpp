#include "qorctl.h"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "oasvc_client_pipe.h"
#include "oasvc_pipe_names.h"
#include "pipe_protocol.h"
#include "svc_event_log.h"
#include "svc_handles.h"

namespace {

const DWORD kRetryMs = 5000;
const char kStandaloneOption[] = "--standalone";

const char kUsage[] =
    "usage: qorctl [--standalone] list\n"
    "       qorctl [--standalone] query <path>\n"
    "       qorctl [--standalone] add <path> [threat]\n"
    "       qorctl [--standalone] release <path>...\n"
    "       qorctl [--standalone] block <path>...\n"
    "       qorctl [--standalone] remove <path>\n"
    "       qorctl [--standalone] scan-delete <path>...\n"
    "       qorctl [--standalone] --raw <request text>\n"
    "Paths and threat names must not be empty or contain \"%@\".\n"
    "--standalone also accepts a service run with the word standalone while the\n"
    "installed service is not running.\n";

struct Verb {
    const char* name;
    int code;
    size_t min_paths;
    size_t max_paths;
};

const size_t kAnyNumber = std::numeric_limits<size_t>::max();

const Verb kVerbs[] = {
    {"list", CMD_LIST, 0, 0},
    {"query", CMD_QUERY, 1, 1},
    {"add", CMD_ADD, 1, 2},
    {"release", CMD_RELEASE, 1, kAnyNumber},
    {"block", CMD_BLOCK, 1, kAnyNumber},
    {"remove", CMD_REMOVE, 1, 1},
    {"scan-delete", CMD_SCAN_DELETE, 1, kAnyNumber},
};

const Verb* FindVerb(const std::string& name) {
    for (const Verb& verb : kVerbs) {
        if (name == verb.name) return &verb;
    }
    return nullptr;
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

void PrintList(const std::string& reply, FILE* out) {
    std::vector<ListedFile> entries;
    if (!ParseListReply(reply, &entries)) {
        std::fprintf(out, "%s\n", reply.c_str());
        return;
    }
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

void PrintReply(const Verb& verb, const std::string& reply, FILE* out) {
    std::string query_prefix = MakeQueryReply("");
    if (verb.code == CMD_LIST) {
        PrintList(reply, out);
    } else if (verb.code == CMD_QUERY && reply.compare(0, query_prefix.size(), query_prefix) == 0) {
        std::fprintf(out, "%s\n", reply.substr(query_prefix.size()).c_str());
    } else {
        std::fprintf(out, "done\n");
    }
}

int Send(QorctlTransport transport, bool accept_standalone, const std::string& request,
         std::string* reply, FILE* err) {
    int result = transport(request, reply, accept_standalone);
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
        std::fprintf(err, "qorctl: no reply from the service (%d)\n", result);
        return QORCTL_UNREACHABLE;
    }
    if (*reply == REPLY_FAILED) {
        std::fprintf(err, "qorctl: the service refused the request\n");
        return QORCTL_REFUSED;
    }
    return QORCTL_OK;
}

}  // namespace

int RunQorctl(const std::vector<std::string>& command_line, QorctlTransport transport, FILE* out,
              FILE* err) {
    std::vector<std::string> arguments = command_line;
    bool accept_standalone = !arguments.empty() && arguments[0] == kStandaloneOption;
    if (accept_standalone) arguments.erase(arguments.begin());
    if (arguments.size() == 2 && arguments[0] == "--raw") {
        std::string reply;
        int result = Send(transport, accept_standalone, arguments[1], &reply, err);
        if (result == QORCTL_OK || result == QORCTL_REFUSED) {
            std::fprintf(out, "%s\n", reply.c_str());
        }
        return result;
    }
    const Verb* verb = arguments.empty() ? nullptr : FindVerb(arguments[0]);
    size_t paths = arguments.empty() ? 0 : arguments.size() - 1;
    bool sendable =
        std::all_of(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), IsSendable);
    if (verb == nullptr || paths < verb->min_paths || paths > verb->max_paths || !sendable) {
        if (!sendable) {
            std::fprintf(err, "qorctl: a path or threat name is empty or contains \"%%@\"\n");
        }
        std::fputs(kUsage, err);
        return QORCTL_USAGE;
    }
    std::string reply;
    int result = Send(transport, accept_standalone, BuildRequest(*verb, arguments), &reply, err);
    if (result == QORCTL_OK) PrintReply(*verb, reply, out);
    if (result == QORCTL_REFUSED) {
        for (size_t i = 1; i < arguments.size(); ++i) {
            if (arguments[i].find('~') == std::string::npos) continue;
            std::fprintf(err,
                         "qorctl: %s may hold a short (8.3) name; the service takes one only "
                         "for a file that exists, as its long name: give the long path\n",
                         arguments[i].c_str());
        }
    }
    return result;
}

namespace {

struct ExpectedServer {
    DWORD service_process_id;
    bool accept_standalone;
};

// The serving process must be the service the service control manager runs; a standalone run is
// accepted on request, and only while no service runs to own the name.
bool IsExpectedServer(HANDLE pipe, void* context) {
    const ExpectedServer* expected = static_cast<const ExpectedServer*>(context);
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe, &server)) return false;
    if (expected->service_process_id != 0) return server == expected->service_process_id;
    return expected->accept_standalone;
}

DWORD QueryServiceProcessId() {
    SvcScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return 0;
    SvcScHandle service(OpenServiceW(manager.Get(), SVC_SERVICE_NAME, SERVICE_QUERY_STATUS));
    if (!service) return 0;
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
        return 0;
    }
    return status.dwProcessId;
}

}  // namespace

int SendToCommandPipe(const std::string& request, std::string* reply, bool accept_standalone) {
    return SendToCommandPipeServedBy(QueryServiceProcessId(), request, reply, accept_standalone);
}

int SendToCommandPipeServedBy(unsigned long service_process_id, const std::string& request,
                              std::string* reply, bool accept_standalone) {
    ExpectedServer expected{service_process_id, accept_standalone};
    DWORD start = GetTickCount();
    for (;;) {
        char* body = nullptr;
        uint32_t length = 0;
        int result = OasvcClientPipe::Exchange(OASVC_COMMAND_PIPE_NAME, request.c_str(),
                                               static_cast<uint32_t>(request.size() + 1), &body,
                                               &length, &IsExpectedServer, &expected);
        if (result == OASVC_CLIENT_OK) {
            reply->assign(body, length);
            delete[] body;
            return result;
        }
        // Every instance busy, or the server between two instances: try again for a while.
        bool passing = result == OASVC_CLIENT_NOT_OPENED || result == OASVC_CLIENT_NO_PIPE;
        if (!passing || GetTickCount() - start > kRetryMs) return result;
        Sleep(20);
    }
}
