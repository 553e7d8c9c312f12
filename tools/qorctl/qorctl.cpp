#include "qorctl.h"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "oasvc_client_pipe.h"
#include "pipe_protocol.h"

namespace {

const char kCommandPipe[] = "\\\\.\\pipe\\QorAVps";
const DWORD kRetryMs = 5000;

const char kUsage[] =
    "usage: qorctl list\n"
    "       qorctl query <path>\n"
    "       qorctl add <path> [threat]\n"
    "       qorctl release <path>...\n"
    "       qorctl block <path>...\n"
    "       qorctl remove <path>\n"
    "       qorctl scan-delete <path>...\n"
    "       qorctl --raw <request text>\n";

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

int Send(QorctlTransport transport, const std::string& request, std::string* reply, FILE* err) {
    int result = transport(request, reply);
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

int RunQorctl(const std::vector<std::string>& arguments, QorctlTransport transport, FILE* out,
              FILE* err) {
    if (arguments.size() == 2 && arguments[0] == "--raw") {
        std::string reply;
        int result = Send(transport, arguments[1], &reply, err);
        if (result != QORCTL_UNREACHABLE) std::fprintf(out, "%s\n", reply.c_str());
        return result;
    }
    const Verb* verb = arguments.empty() ? nullptr : FindVerb(arguments[0]);
    size_t paths = arguments.empty() ? 0 : arguments.size() - 1;
    if (verb == nullptr || paths < verb->min_paths || paths > verb->max_paths) {
        std::fputs(kUsage, err);
        return QORCTL_USAGE;
    }
    std::string reply;
    int result = Send(transport, BuildRequest(*verb, arguments), &reply, err);
    if (result == QORCTL_OK) PrintReply(*verb, reply, out);
    return result;
}

int SendToCommandPipe(const std::string& request, std::string* reply) {
    DWORD start = GetTickCount();
    for (;;) {
        char* body = nullptr;
        uint32_t length = 0;
        int result =
            OasvcClientPipe::Exchange(kCommandPipe, request.c_str(),
                                      static_cast<uint32_t>(request.size() + 1), &body, &length);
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
