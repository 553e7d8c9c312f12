/*
 * Turns a command line into a request to a Windows service and prints the answer as text or as one
 * JSON object, with an exit code that tells the outcome. Options are taken out first, then the
 * verb is looked up and its arguments checked, so that a malformed call ends before anything is
 * sent. List, query, add and scan-delete are one request and one reply; release, block and remove
 * ask for each path's entry, send one request for those that need it and read the entries back.
 * Status and reload work from the service manager and from state the service publishes, which is
 * trusted only when its process id matches the process in question. All access to the system goes
 * through the QorctlSystem passed in, and all output through the two streams.
 */
#include "qorctl.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "pipe/oasvc_client_pipe.h"
#include "pipe/pipe_protocol.h"
#include "eventlog/svc_event_log.h"

namespace {

const char kStandaloneOption[] = "--standalone";
const char kJsonOption[] = "--json";
// Raised when a field's meaning changes; new fields may be added without it.
const int kJsonSchema = 1;

// Printed with fputs, not as a format, so "%@" stands here with a single percent sign; the message
// about unsendable values goes through fprintf and has to double it.
const char kUsage[] =
    "usage: qorctl [options] list\n"
    "       qorctl [options] query <path>\n"
    "       qorctl [options] status\n"
    "       qorctl [options] add <path> [threat]\n"
    "       qorctl [options] release <path>...\n"
    "       qorctl [options] block <path>...\n"
    "       qorctl [options] remove <path>\n"
    "       qorctl [options] scan-delete <path>...\n"
    "       qorctl [--json] reload\n"
    "       qorctl [--standalone] --raw <request text>\n"
    "Options, before or after the verb: --json prints one JSON object; --standalone\n"
    "accepts a service run with the word standalone, only while the installed service\n"
    "is not running. Paths are full paths (C:\\dir\\file or \\\\server\\share\\file);\n"
    "paths and threat names must not be empty or contain \"%@\".\n"
    "Exit codes: 0 done, 1 refused, 2 usage, 3 service not running or no reply,\n"
    "4 pipe not served by the service, 5 access denied, 6 not listed,\n"
    "7 reloaded with a value refused, 8 starting (nothing scanned yet), 9 not\n"
    "protected, 10 protecting with the evaluation stand-ins.\n";

// Status and reload ask the service manager; the others are commands of the pipe.
enum VerbKind { VERB_COMMAND, VERB_STATUS, VERB_RELOAD };

// The path counts are counts of words after the verb, so for add the optional threat name is
// included: 1 to 2. The field done is null for verbs that change nothing.
struct Verb {
    const char* name;
    int code;
    size_t min_paths;
    size_t max_paths;
    VerbKind kind;
    const char* done;  // what a change did to a path, as output names it
};

// As an upper limit this makes the test paths > max_paths impossible to meet, so no separate case
// for "unlimited" is needed.
const size_t kAnyNumber = std::numeric_limits<size_t>::max();

// The list verb must stay first: ExplainFailedQuery and AskPipe build their list request from
// kVerbs[0]. Verbs with CMD_NONE must not be of kind VERB_COMMAND, since the code goes into the
// request as it is.
const Verb kVerbs[] = {
    {"list", CMD_LIST_TIMED, 0, 0, VERB_COMMAND, nullptr},
    {"query", CMD_QUERY, 1, 1, VERB_COMMAND, nullptr},
    {"add", CMD_ADD, 1, 2, VERB_COMMAND, "added"},
    {"release", CMD_RELEASE, 1, kAnyNumber, VERB_COMMAND, "released"},
    {"block", CMD_BLOCK, 1, kAnyNumber, VERB_COMMAND, "blocked"},
    {"remove", CMD_REMOVE, 1, 1, VERB_COMMAND, "removed"},
    {"scan-delete", CMD_SCAN_DELETE, 1, kAnyNumber, VERB_COMMAND, "deleted"},
    {"status", CMD_NONE, 0, 0, VERB_STATUS, nullptr},
    {"reload", CMD_NONE, 0, 0, VERB_RELOAD, nullptr},
};

// Release, block and remove change an entry the list must hold.
bool ChangesAnEntry(const Verb& verb) {
    // add and scan-delete are left out on purpose of this test's use in RunCommand: they go as a
    // single request whose reply settles the outcome, while these three go through RunChange.
    return verb.code == CMD_RELEASE || verb.code == CMD_BLOCK || verb.code == CMD_REMOVE;
}

// The match is exact, case included. The pointer leads into the constant table, so it stays valid
// for the whole run; null means no such verb.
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

// Takes the options before and after the verb, in any order, each at most once; false for an
// option given twice. The text of --raw is never an option.
bool TakeOptions(const std::vector<std::string>& command_line, Options* options,
                 std::vector<std::string>* arguments) {
    for (size_t i = 0; i < command_line.size(); ++i) {
        const std::string& word = command_line[i];
        // Worked out anew for each word, because it turns true once --raw has become the first
        // argument. In "--json --raw --json" the first word sets the option and the last one is
        // kept as request text.
        const bool raw_text = !arguments->empty() && (*arguments)[0] == "--raw";
        bool* option = word == kStandaloneOption ? &options->standalone
                       : word == kJsonOption     ? &options->json
                                                 : nullptr;
        // The word --raw itself is no option and lands here too, which is what switches the words
        // after it to plain text. An unknown option also becomes an argument and fails later as an
        // unknown verb or as a path that is not full.
        if (option == nullptr || raw_text) {
            arguments->push_back(word);
        } else if (*option) {
            // The flag was already set by an earlier word; the caller answers with the usage text.
            return false;
        } else {
            *option = true;
        }
    }
    return true;
}

// A path the service would read against its own current folder or drive ("a.exe", "dir\a.exe",
// "\a.exe", "C:a.exe") names another file than the caller meant.
bool IsFullPath(const std::string& path) {
    // Both slashes count as separators. The cast to unsigned char is needed because isalpha is
    // undefined for negative values, which a plain char above 0x7F can have. "C:\" passes with
    // exactly three characters, "C:a" fails on the third.
    const auto slash = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        slash(path[2]))
        return true;
    // Two leading slashes and at least one more character are enough; whether a server and a share
    // follow is not checked here. "\a.exe" fails because its second character is no slash.
    return path.size() >= 3 && slash(path[0]) && slash(path[1]);
}

// "%@" would split a value into two arguments, so the service would act on another path.
bool IsSendable(const std::string& value) {
    // Also applied to the threat name of add. An empty value is refused as well, since it would
    // leave two separators next to each other in the request.
    return !value.empty() && value.find(PIPE_SEPARATOR) == std::string::npos;
}

// Starts at arguments[1]: element 0 is the verb's word, which the request replaces by its number.
// Callers that build their own vector must therefore put some word first. A release of C:\a and
// C:\b becomes separator, code, separator, C:\a, separator, C:\b.
std::string BuildRequest(const Verb& verb, const std::vector<std::string>& arguments) {
    std::string request = PIPE_SEPARATOR + std::to_string(verb.code);
    for (size_t i = 1; i < arguments.size(); ++i) request += PIPE_SEPARATOR + arguments[i];
    // The service refuses an add without a threat name.
    if (verb.code == CMD_ADD && arguments.size() == 2)
        request += std::string(PIPE_SEPARATOR) + "Unknown";
    return request;
}

// The first conversion call only measures, the second fills the buffer. Empty text returns early
// because the API treats a length of 0 as an error. The length is passed explicitly, so no
// terminator is counted or written. Text that cannot be converted yields an empty string, not an
// error.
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

// Used with CP_UTF8 for JSON and CP_ACP for plain text. The last two arguments have to be null for
// CP_UTF8. With CP_ACP a character the code page lacks is replaced by a default one, so the plain
// text can lose what the JSON keeps.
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
    // Read as unsigned char so that the bytes of a multi-byte UTF-8 character are not taken for
    // control characters by the test against 0x20; they are copied unchanged.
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

// Paths and threat names from the command line and the pipe are in the ANSI code page, while JSON
// is UTF-8, so the text goes through UTF-16 on its way.
std::string JsonAnsi(const std::string& ansi) { return Json(WideTo(CP_UTF8, AnsiToWide(ansi))); }

std::string JsonWide(const std::wstring& wide) { return Json(WideTo(CP_UTF8, wide)); }

// A JSON array of values, each made a JSON string by quote.
template <typename Text>
std::string JsonArray(const std::vector<Text>& values, std::string (*quote)(const Text&)) {
    std::string array = "[";
    for (const Text& value : values) {
        // The opening bracket alone has size 1, so the comma is left out before the first value.
        // The other arrays built by hand in this code use the same test, and so must start with
        // "[".
        if (array.size() > 1) array += ",";
        array += quote(value);
    }
    return array + "]";
}

std::string JsonWideArray(const std::vector<std::wstring>& values) {
    return JsonArray(values, &JsonWide);
}

std::string JsonAnsiArray(const std::vector<std::string>& values) {
    return JsonArray(values, &JsonAnsi);
}

// Takes the members without the outer braces and puts the schema number before them, so each
// object carries it. The members are passed as an argument and not as the format, so a percent
// sign in a path is harmless.
void PrintJson(FILE* out, const std::string& fields) {
    std::fprintf(out, "{\"schema\":%d,%s}\n", kJsonSchema, fields.c_str());
}

// The names are string literals, so AskPipe may keep the pointer in its result. An exit code
// without a name of its own gives "failed".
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

// An unreachable service gives {"schema":1,"error":"unreachable","exit_code":3}. Meant for calls
// that end without a result, so that a reader of the JSON output still gets one object.
void PrintJsonError(FILE* out, int exit_code) {
    PrintJson(out, std::string("\"error\":") + Json(ErrorName(exit_code)) +
                       ",\"exit_code\":" + std::to_string(exit_code));
}

// The list's "YYYYMMDDhhmmss" (local time) as "YYYY-MM-DD hh:mm:ss"; empty for a time the clock
// could not give ("00000000000000") or one of another form.
std::string DetectionTime(const std::string& digits) {
    // Only the length and the digits are checked, not the ranges: a month of 99 would be passed on
    // as it stands. The length test also keeps the substr calls below within the string.
    const bool readable =
        digits.size() == 14 && digits != "00000000000000" &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!readable) return std::string();
    return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2) + " " +
           digits.substr(8, 2) + ":" + digits.substr(10, 2) + ":" + digits.substr(12, 2);
}

std::string JsonDetectionTime(const std::string& digits) {
    const std::string time = DetectionTime(digits);
    // Null instead of an empty string, so that a reader need not tell an unknown time from a
    // malformed one.
    return time.empty() ? std::string("null") : Json(time);
}

void PrintList(const std::vector<ListedFile>& entries, FILE* out) {
    if (entries.empty()) {
        std::fprintf(out, "The black list holds no existing file.\n");
        return;
    }
    // Six is the length of the heading THREAT; the column is never narrower than its heading and
    // grows to the longest name. The width is counted in bytes.
    size_t threat_width = 6;
    for (const ListedFile& entry : entries) {
        threat_width = std::max(threat_width, entry.threat_name.size());
    }
    // The star in the format takes its width from an int argument, hence the cast from size_t. The
    // detection column is 19 wide, the length of "YYYY-MM-DD hh:mm:ss".
    std::fprintf(out, "%-8s  %-19s  %-*s  %s\n", "STATE", "DETECTED",
                 static_cast<int>(threat_width), "THREAT", "PATH");
    for (const ListedFile& entry : entries) {
        const std::string time = DetectionTime(entry.detection_time);
        std::fprintf(out, "%-8s  %-19s  %-*s  %s\n", entry.released ? "released" : "blocked",
                     time.empty() ? "unknown" : time.c_str(), static_cast<int>(threat_width),
                     entry.threat_name.c_str(), entry.path.c_str());
    }
}

// Uses the same two state words as PrintList. Unlike there, an unreadable time is null here and
// not the word "unknown".
std::string JsonEntry(const ListedFile& entry) {
    return "{\"path\":" + JsonAnsi(entry.path) +
           ",\"state\":" + Json(entry.released ? "released" : "blocked") +
           ",\"threat\":" + JsonAnsi(entry.threat_name) +
           ",\"detected\":" + JsonDetectionTime(entry.detection_time) + "}";
}

void PrintJsonList(const std::vector<ListedFile>& entries, FILE* out) {
    std::string array = "[";
    for (const ListedFile& entry : entries) {
        if (array.size() > 1) array += ",";
        array += JsonEntry(entry);
    }
    PrintJson(out, "\"entries\":" + array + "]");
}

FILE* NullOutput() {
    // Opened at the first call and kept until the process ends. The initialization of a local
    // static is safe between threads, which matters because the quiet call of Send in AskPipe runs
    // on a thread of its own.
    static FILE* null_output = std::fopen("NUL", "w");
    return null_output;
}

// The one place where a transport result becomes an exit code, with the message that goes with it.
// A null err means no message. The optional last argument is handed to the transport, which can
// report there the process that answered.
int Send(QorctlTransport transport, bool accept_standalone, const std::string& request,
         std::string* reply, FILE* err, unsigned long* server_process_id = nullptr) {
    int result = transport(request, reply, accept_standalone, server_process_id);
    // Status asks quietly and says itself what failed.
    if (err == nullptr) err = NullOutput();
    // The transport's own results are tested before the reply, since the reply means something
    // only after OASVC_CLIENT_OK.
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
    // The reply is left in place, so the --raw path can still print the refusal text it received.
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
    // Compared as wide text, since ignoring case byte by byte would go wrong for characters that
    // take more than one byte.
    const std::wstring wide = AnsiToWide(asked);
    const std::wstring long_form = AnsiToWide(system.long_path(asked));
    std::vector<std::string> found;
    for (const ListedFile& entry : entries) {
        const std::wstring listed = AnsiToWide(entry.path);
        // The long form can be empty, and then only the asked spelling counts. Both tests share
        // one condition, so an entry that meets both is still reported once.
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
    // Calls the transport directly and not through Send: the failed query has already put its
    // message on err, and a second failure here should add none.
    if (system.transport(BuildRequest(kVerbs[0], {"list"}), &reply, options.standalone, nullptr) !=
        OASVC_CLIENT_OK) {
        return QORCTL_REFUSED;
    }
    std::vector<ListedFile> entries;
    if (!ParseListReply(reply, &entries, true)) return QORCTL_REFUSED;
    for (const ListedFile& entry : entries) {
        // The exact path is in the list, so the service knew it and the answer was a real refusal.
        if (entry.path == asked) return QORCTL_REFUSED;
    }
    const std::vector<std::string> others = OtherSpellings(system, asked, entries);
    if (options.json) {
        // The only JSON object of this outcome. RunCommand returns at once on QORCTL_NOT_LISTED so
        // that no error object follows it.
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

// Expects a reply that Send accepted. The verb decides the form: a list is parsed, a query gives
// the threat name, and otherwise each named path is reported with the verb's done word.
int PrintReply(const Verb& verb, const std::vector<std::string>& arguments,
               const std::string& reply, bool json, FILE* out) {
    // Building the reply for an empty threat name gives the fixed part in front of the name, so
    // the form of the reply is defined only by MakeQueryReply.
    const std::string query_prefix = MakeQueryReply("");
    if (verb.code == CMD_LIST_TIMED) {
        std::vector<ListedFile> entries;
        if (!ParseListReply(reply, &entries, true)) {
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
        // add names one path, scan-delete each of them.
        const size_t paths = verb.code == CMD_ADD ? 2 : arguments.size();
        std::string array = "[";
        for (size_t i = 1; i < paths; ++i) {
            if (array.size() > 1) array += ",";
            array +=
                "{\"path\":" + JsonAnsi(arguments[i]) + ",\"outcome\":" + Json(verb.done) + "}";
            // In text mode the lines are printed as the loop goes; the array is collected all the
            // same and printed only for JSON.
            if (!json) std::fprintf(out, "%s: %s\n", verb.done, arguments[i].c_str());
        }
        if (json) PrintJson(out, "\"verb\":" + Json(verb.name) + ",\"paths\":" + array + "]");
    }
    return QORCTL_OK;
}

// The service expands a short (8.3) name only for a file that exists.
void HintShortNames(const std::vector<std::string>& arguments, FILE* err) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        // A tilde is just a sign of a short name, as long names may contain one too. The message
        // says "may" for that reason, and nothing is refused because of it.
        if (arguments[i].find('~') == std::string::npos) continue;
        std::fprintf(err,
                     "qorctl: %s may hold a short (8.3) name; the service takes one only "
                     "for a file that exists, as its long name: give the long path\n",
                     arguments[i].c_str());
    }
}

// A failure of the pipe itself ends a change at once; a refusal concerns one path.
bool IsTransportFailure(int result) {
    return result == QORCTL_UNREACHABLE || result == QORCTL_NOT_THE_SERVICE ||
           result == QORCTL_ACCESS_DENIED;
}

// The path's entry as the service holds it now: QORCTL_OK with *entry, QORCTL_NOT_LISTED, or why
// the service did not say.
int AskEntry(const QorctlSystem& system, const Options& options, const std::string& path,
             ListedFile* entry, FILE* err) {
    std::string reply;
    const int result =
        Send(system.transport, options.standalone,
             PIPE_SEPARATOR + std::to_string(CMD_QUERY_ENTRY) + PIPE_SEPARATOR + path, &reply, err);
    // Send has already turned the general failure reply into QORCTL_REFUSED, so what comes after
    // this line is either "not listed" or an entry to parse.
    if (result != QORCTL_OK) return result;
    if (reply == REPLY_NOT_LISTED) return QORCTL_NOT_LISTED;
    // A reply that is neither counts as refused, so a caller never takes an entry that was not
    // filled in for an answer.
    return ParseEntryReply(reply, entry) ? QORCTL_OK : QORCTL_REFUSED;
}

// Whether the entry (QORCTL_OK) or its absence shows the verb's change made.
bool ShowsChange(const Verb& verb, int asked, const ListedFile& entry) {
    if (verb.code == CMD_REMOVE) return asked == QORCTL_NOT_LISTED;
    // The entry is looked at only after QORCTL_OK, since otherwise it holds nothing from the
    // service. For block on a released entry, released is true and the comparison value false, so
    // the change is still to be made; on a blocked entry both are false and it is already done.
    return asked == QORCTL_OK && entry.released == (verb.code == CMD_RELEASE);
}

// RunChange leaves the outcome empty for a path that still has to be sent and fills it after
// reading the entry back. The texts are compared as strings further down, so changing one here
// means changing it there.
struct PathOutcome {
    std::string path;
    std::string outcome;  // "released", "not listed", "already released", "refused", ...
};

// Release, block and remove of the paths that have an entry, each outcome read back from the
// service: an unlisted path is never sent (the list and the event log stay as they were), and
// what is printed as done is what the list holds afterwards, whoever changed it meanwhile.
int RunChange(const QorctlSystem& system, const Options& options, const Verb& verb,
              const std::vector<std::string>& arguments, FILE* out, FILE* err) {
    std::vector<PathOutcome> outcomes;
    // Begins with the verb's word because BuildRequest skips the first element.
    std::vector<std::string> request{verb.name};
    // Positions in outcomes, not pointers, because that vector grows while the loop runs and may
    // move its elements.
    std::vector<size_t> sent;
    for (size_t i = 1; i < arguments.size(); ++i) {
        ListedFile entry;
        const int asked = AskEntry(system, options, arguments[i], &entry, err);
        // Nothing has been sent at this point, so an early return leaves every entry as it was.
        if (IsTransportFailure(asked)) {
            if (options.json) PrintJsonError(out, asked);
            return asked;
        }
        // The order of the cases matters: ShowsChange is reached only with an entry in hand. That
        // is why remove of an unlisted path reads "not listed" and not "already removed".
        outcomes.push_back({arguments[i], asked == QORCTL_NOT_LISTED ? "not listed"
                                          : asked != QORCTL_OK       ? "refused"
                                          : ShowsChange(verb, asked, entry)
                                              ? std::string("already ") + verb.done
                                              : std::string()});
        if (outcomes.back().outcome.empty()) {
            request.push_back(arguments[i]);
            sent.push_back(outcomes.size() - 1);
        }
    }
    // All paths that need the change go in one request. When none does, for example because each
    // is already released, no change request is sent at all.
    if (!sent.empty()) {
        std::string reply;
        const int result =
            Send(system.transport, options.standalone, BuildRequest(verb, request), &reply, err);
        // Only a failure of the pipe ends the run here. A refusal goes on to the reading back,
        // because it covers the whole request and does not tell which paths were changed.
        if (IsTransportFailure(result)) {
            if (options.json) PrintJsonError(out, result);
            return result;
        }
        for (size_t index : sent) {
            ListedFile entry;
            // Asked quietly: the loop below prints one message for each path, so one from Send
            // would come on top of it.
            const int asked = AskEntry(system, options, outcomes[index].path, &entry, nullptr);
            outcomes[index].outcome = ShowsChange(verb, asked, entry) ? verb.done
                                      : asked == QORCTL_NOT_LISTED    ? "not listed"
                                                                      : "refused";
        }
    }
    // A refusal outranks "not listed" wherever it stands. For the outcomes "not listed",
    // "refused", "released" the code goes from QORCTL_OK to QORCTL_NOT_LISTED to QORCTL_REFUSED
    // and stays there. "Already" outcomes count as success.
    int exit_code = QORCTL_OK;
    std::string array = "[";
    for (const PathOutcome& outcome : outcomes) {
        if (outcome.outcome == "refused") {
            exit_code = QORCTL_REFUSED;
        } else if (outcome.outcome == "not listed" && exit_code == QORCTL_OK) {
            exit_code = QORCTL_NOT_LISTED;
        }
        std::string name = outcome.outcome;
        // JSON names have no spaces: "already released" becomes "already_released".
        std::replace(name.begin(), name.end(), ' ', '_');
        if (array.size() > 1) array += ",";
        array += "{\"path\":" + JsonAnsi(outcome.path) + ",\"outcome\":" + Json(name) + "}";
        // These messages go to err in JSON mode too; only the lines on out depend on the option.
        if (outcome.outcome == "not listed" || outcome.outcome == "refused") {
            std::fprintf(err, "qorctl: %s is %s; nothing changed\n", outcome.path.c_str(),
                         outcome.outcome.c_str());
        }
        if (!options.json)
            std::fprintf(out, "%s: %s\n", outcome.outcome.c_str(), outcome.path.c_str());
    }
    if (options.json) {
        PrintJson(out, "\"verb\":" + Json(verb.name) + ",\"paths\":" + array +
                           "],\"exit_code\":" + std::to_string(exit_code));
    }
    if (exit_code == QORCTL_REFUSED) HintShortNames(arguments, err);
    return exit_code;
}

int RunCommand(const QorctlSystem& system, const Options& options, const Verb& verb,
               const std::vector<std::string>& arguments, FILE* out, FILE* err) {
    if (ChangesAnEntry(verb)) {
        const int result = RunChange(system, options, verb, arguments, out, err);
        // Flushed here because this branch returns before the flush at the end of the method.
        std::fflush(out);
        return result;
    }
    std::string reply;
    int result =
        Send(system.transport, options.standalone, BuildRequest(verb, arguments), &reply, err);
    // A query is the one verb for which a refusal can simply mean that the path is not in the
    // list, so the list is asked before the refusal is reported.
    if (result == QORCTL_REFUSED && verb.code == CMD_QUERY) {
        result = ExplainFailedQuery(system, options, arguments[1], out, err);
        // Everything for this outcome has been printed, in either form, so the error object below
        // must not follow.
        if (result == QORCTL_NOT_LISTED) return result;
    }
    if (result == QORCTL_REFUSED) HintShortNames(arguments, err);
    if (result != QORCTL_OK) {
        if (options.json) PrintJsonError(out, result);
        return result;
    }
    const int printed = PrintReply(verb, arguments, reply, options.json, out);
    // Written out now, not at the program's exit, so that a script sees when the service replied.
    std::fflush(out);
    return printed;
}

// The service's state as the service control manager names it.
const char* StateName(const QorctlServiceInfo& service) {
    // Tested first, since the state value says nothing about a service that does not exist.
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

// Starts out as "unreachable" so that a run that ends early reports failure. The field counted
// tells an empty list from an unknown one: both leave the two numbers at 0.
struct PipeStatus {
    int exit_code = QORCTL_UNREACHABLE;
    const char* error = nullptr;  // why it did not answer; null when it did
    bool counted = false;
    size_t blocked = 0;
    size_t released = 0;
    unsigned long server_process_id = 0;  // the process that answered; 0 when none did
};

// Status answers within a second: a pipe that holds the request longer (a hung service) is
// reported as not answering. The request runs on a thread of its own that the process's end
// ends.
const DWORD kStatusPipeLimitMs = 800;

// Shared by AskPipe and its thread through a shared_ptr, so it lives until the later of the two
// lets go of it. All fields besides the two synchronization objects are read and written under the
// lock.
struct PipeAnswer {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    int exit_code = QORCTL_UNREACHABLE;
    std::string reply;
    unsigned long server_process_id = 0;
};

PipeStatus AskPipe(const QorctlSystem& system, const Options& options) {
    PipeStatus status;
    auto answer = std::make_shared<PipeAnswer>();
    // Copied, not captured by reference: after a timeout the detached thread goes on running when
    // AskPipe and the objects its caller passed may be gone.
    const QorctlTransport transport = system.transport;
    const bool standalone = options.standalone;
    std::thread([answer, transport, standalone] {
        std::string reply;
        unsigned long server_process_id = 0;
        // Sent without holding the lock. The waiting side has to take the lock again when its time
        // is up, so a lock held across a hung request would defeat the limit.
        const int exit_code = Send(transport, standalone, BuildRequest(kVerbs[0], {"list"}), &reply,
                                   nullptr, &server_process_id);
        std::lock_guard<std::mutex> guard(answer->lock);
        answer->exit_code = exit_code;
        answer->reply = reply;
        answer->server_process_id = server_process_id;
        answer->done = true;
        answer->answered.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(answer->lock);
    // The predicate covers an answer that came before the wait began, whose notification would
    // otherwise be missed, and also spurious wake-ups.
    if (!answer->answered.wait_for(guard, std::chrono::milliseconds(kStatusPipeLimitMs),
                                   [&] { return answer->done; })) {
        // The exit code keeps its initial value, QORCTL_UNREACHABLE. Whatever the thread delivers
        // later is not looked at.
        status.error = "no_answer";
        return status;
    }
    status.exit_code = answer->exit_code;
    status.server_process_id = answer->server_process_id;
    if (status.exit_code != QORCTL_OK) status.error = ErrorName(status.exit_code);
    std::vector<ListedFile> entries;
    // A reply that was accepted but cannot be parsed still counts as an answer: there is no error,
    // and the entries are shown as unknown.
    if (status.exit_code == QORCTL_OK && ParseListReply(answer->reply, &entries, true)) {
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

// What process `publisher` published; false when nothing was, or the values belong to another
// (an earlier process of the service).
bool PublishedState(const QorctlSystem& system, unsigned long publisher, SvcPublishedState* state) {
    // The order matters: the state is read only for a known process, and its process id has
    // meaning only after a successful read. On false, *state may already hold another process's
    // values, so the caller must not use it.
    return publisher != 0 && system.read_state(state) && state->process_id == publisher;
}

// Filled once by RunStatus and then only read by PrintStatus and PrintJsonStatus, so both forms of
// output describe the same moment.
struct StatusView {
    QorctlServiceInfo service;
    std::string phase;
    // Its level is empty when the service published none.
    SvcPublishedProtection protection;
    // The settings in force the service published; empty when it published none.
    std::wstring settings_in_force;
    PipeStatus pipe;
    SvcScanSettings settings;
    std::vector<SvcSettingRefusal> refused;
};

std::string Ansi(const std::wstring& text) { return WideTo(CP_ACP, text); }

void PrintProtection(const SvcPublishedProtection& protection, FILE* out) {
    // The level doubles as the mark that something was published; when it is empty the remaining
    // fields are not printed.
    if (protection.level.empty()) {
        std::fprintf(out, "Protection:            unknown (the service published none)\n");
        return;
    }
    std::fprintf(out, "Protection:            %s since %s: %s\n", Ansi(protection.level).c_str(),
                 Ansi(protection.since).c_str(), Ansi(protection.reason).c_str());
    std::fprintf(out, "Engines:               %lu of %lu (%s)\n", protection.engines,
                 protection.engine_slots, Ansi(protection.engine_library).c_str());
    // The label ", version " is printed only together with a version, so a database without one
    // ends after its time. The self-test line treats its time the same way.
    std::fprintf(
        out, "Signature database:    %s%s%s\n",
        protection.database_time.empty() ? "unknown" : Ansi(protection.database_time).c_str(),
        protection.database_version.empty() ? "" : ", version ",
        Ansi(protection.database_version).c_str());
    std::fprintf(out, "Self-test:             %s%s%s\n", Ansi(protection.self_test).c_str(),
                 protection.self_test_time.empty() ? "" : " at ",
                 Ansi(protection.self_test_time).c_str());
    std::fprintf(out, "Scans failed:          %lu in the last minute\n",
                 protection.failed_scans_last_minute);
}

// For fields that can be unknown: null keeps "no value" apart from an empty text.
std::string JsonTextOrNull(const std::wstring& text) {
    return text.empty() ? std::string("null") : JsonWide(text);
}

std::string JsonProtection(const SvcPublishedProtection& protection) {
    // The whole object is null when nothing was published, so a reader has to test it before
    // looking at its members.
    if (protection.level.empty()) return "null";
    return "{\"state\":" + JsonWide(protection.level) +
           ",\"reason\":" + JsonWide(protection.reason) +
           ",\"since\":" + JsonTextOrNull(protection.since) +
           ",\"engines\":" + std::to_string(protection.engines) +
           ",\"engine_slots\":" + std::to_string(protection.engine_slots) +
           ",\"engine_library\":" + JsonWide(protection.engine_library) +
           ",\"signature_database\":{\"time\":" + JsonTextOrNull(protection.database_time) +
           ",\"version\":" + JsonTextOrNull(protection.database_version) +
           "},\"self_test\":{\"result\":" + JsonWide(protection.self_test) +
           ",\"time\":" + JsonTextOrNull(protection.self_test_time) +
           "},\"failed_scans_last_minute\":" + std::to_string(protection.failed_scans_last_minute) +
           "}";
}

// Of a service that answers: 0 only when it proved it protects the machine.
int ProtectionExit(const SvcPublishedProtection& protection) {
    // Looks at the level first, so QORCTL_EVALUATION means protection is on but with another
    // engine library than the suite's. An empty level, nothing published, differs from the
    // protecting one and therefore counts as not protected.
    if (protection.level != SVC_LEVEL_PROTECTING) return QORCTL_NOT_PROTECTED;
    return protection.engine_library == SVC_SUITE_ENGINE_LIBRARY ? QORCTL_OK : QORCTL_EVALUATION;
}

// 1 when the registry holds other settings than those the service put in force, 0 when the same,
// -1 when the service published none.
int PendingReload(const StatusView& view) {
    if (view.settings_in_force.empty()) return -1;
    // Both sides are compared as text, so the service has to publish its settings in the very form
    // that SvcSettingsInForceText builds here; a difference in form alone would show as a pending
    // reload.
    return view.settings_in_force == SvcSettingsInForceText(view.settings) ? 0 : 1;
}

void PrintStatus(const StatusView& view, FILE* out) {
    const QorctlServiceInfo& service = view.service;
    const PipeStatus& pipe = view.pipe;
    const SvcScanSettings& settings = view.settings;
    std::fprintf(out, "Service:               %s", StateName(service));
    // Process id 0 stands for no process and is left out of the text, while the JSON form prints
    // the 0.
    if (service.process_id != 0) std::fprintf(out, " (process %lu)", service.process_id);
    if (view.phase == "starting")
        std::fprintf(out, ", starting: no access is scanned until its start delay ends");
    std::fprintf(out, "\nVersion:               %s\n",
                 service.version.empty() ? "unknown" : service.version.c_str());
    std::fprintf(out, "Command pipe:          %s\n",
                 pipe.error == nullptr ? "answers as the service" : pipe.error);
    PrintProtection(view.protection, out);
    if (pipe.counted) {
        std::fprintf(out, "Entries:               %zu (%zu blocked, %zu released)\n",
                     pipe.blocked + pipe.released, pipe.blocked, pipe.released);
    } else {
        std::fprintf(out, "Entries:               unknown\n");
    }
    // Indexed by the kind of exclusion (EXCLUDED_FOLDER and so on), since each of the three lists
    // can come from a different source.
    const SvcSettingSource* from = settings.exclusion_sources;
    std::fprintf(out, "Excluded folders:      %s (%s)\n",
                 NarrowList(settings.exclusions->Folders()).c_str(),
                 Source(from[EXCLUDED_FOLDER]).c_str());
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
    for (const SvcSettingRefusal& refusal : view.refused) {
        std::fprintf(out, "Refused setting:       %s\n",
                     WideTo(CP_ACP, SvcDescribeRefusal(refusal)).c_str());
    }
    // Only a certain difference is reported; the -1 of a service that published nothing prints no
    // line here, where the JSON form gives null.
    if (PendingReload(view) == 1)
        std::fprintf(out,
                     "Settings:              changed since the service read them; "
                     "qorctl reload puts them in force\n");
}

void PrintJsonStatus(const StatusView& view, FILE* out) {
    const QorctlServiceInfo& service = view.service;
    const PipeStatus& pipe = view.pipe;
    const SvcScanSettings& settings = view.settings;
    // Built before the main object, like the sources and the entries below, because PrintJson
    // takes all members as one string.
    std::string refused = "[";
    for (const SvcSettingRefusal& refusal : view.refused) {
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
    // Null when the list was not read, so that an unknown count cannot pass for zero entries.
    const std::string entries = pipe.counted
                                    ? "{\"total\":" + std::to_string(pipe.blocked + pipe.released) +
                                          ",\"blocked\":" + std::to_string(pipe.blocked) +
                                          ",\"released\":" + std::to_string(pipe.released) + "}"
                                    : std::string("null");
    // In pending_reload the test for a negative value has to come first: -1 used as a condition is
    // true and would otherwise be printed as a pending reload.
    PrintJson(
        out,
        std::string("\"service\":{\"state\":") + Json(StateName(service)) +
            ",\"process_id\":" + std::to_string(service.process_id) +
            ",\"version\":" + (service.version.empty() ? "null" : Json(service.version)) +
            ",\"phase\":" + (view.phase.empty() ? "null" : Json(view.phase)) +
            "},\"protection\":" + JsonProtection(view.protection) +
            ",\"pipe\":{\"answers\":" + (pipe.error == nullptr ? "true" : "false") + ",\"error\":" +
            (pipe.error == nullptr ? "null" : Json(pipe.error)) + "},\"entries\":" + entries +
            ",\"settings\":{\"excluded_folders\":" + JsonWideArray(settings.exclusions->Folders()) +
            ",\"excluded_extensions\":" + JsonWideArray(settings.exclusions->Extensions()) +
            ",\"excluded_programs\":" + JsonWideArray(settings.exclusions->Programs()) +
            ",\"max_file_megabytes\":" + std::to_string(settings.max_file_megabytes) +
            ",\"failed_scans\":" + JsonWide(SvcFailedScanAnswer(settings.deny_on_scan_failure)) +
            ",\"sources\":" + sources + ",\"refused\":" + refused + ",\"pending_reload\":" +
            (PendingReload(view) < 0 ? "null"
             : PendingReload(view)   ? "true"
                                     : "false") +
            "}");
}

// 0 only when the service runs, answers on its pipe and published that it protects the machine;
// QORCTL_STARTING in its start delay (the pipe would hold the request until it ends, so it is not
// asked); else why not. A standalone run, which the service manager does not know, is known by
// the process that answers on the pipe, so its pipe is asked first.
int RunStatus(const QorctlSystem& system, const Options& options, FILE* out) {
    StatusView view;
    view.service = system.query_service();
    if (options.standalone) view.pipe = AskPipe(system, options);
    // Decides whose published state is believed. A standalone run is identified by the process
    // that answered its pipe, the installed service by the id from the service manager; with 0
    // from either, PublishedState returns false and the view keeps its empty fields.
    const unsigned long publisher =
        options.standalone ? view.pipe.server_process_id : view.service.process_id;
    SvcPublishedState state;
    if (PublishedState(system, publisher, &state)) {
        view.phase = WideTo(CP_UTF8, state.phase);
        view.protection = state.protection;
        view.settings_in_force = state.settings_in_force;
    }
    // The standalone run's pipe was asked above.
    if (!options.standalone) {
        // The phase is known only after the published state was read, which is why the installed
        // service's pipe is asked after that step and the standalone one before it.
        if (view.phase == "starting") {
            view.pipe.exit_code = QORCTL_STARTING;
            view.pipe.error = "starting";
        } else {
            view.pipe = AskPipe(system, options);
        }
    }
    // Read here and not taken from the service, so they are shown even when it does not run;
    // PendingReload compares them with what the service published.
    view.settings = system.read_settings();
    view.refused = system.refusals(view.settings);
    options.json ? PrintJsonStatus(view, out) : PrintStatus(view, out);
    // A failure of the pipe, or the start delay, outranks the protection level: a service in its
    // start delay exits with 8 whatever level it published.
    if (view.pipe.exit_code != QORCTL_OK) return view.pipe.exit_code;
    return ProtectionExit(view.protection);
}

// Long enough for a renewal of every engine on a loaded machine; a reload that takes longer is
// reported as unanswered, not as done.
const DWORD kReloadWaitMs = 60000;

// Waits for a reload that started after the request: one the service counted as started before
// it, may have read the settings before the administrator's change.
int AwaitReload(const QorctlSystem& system, const SvcPublishedState& before,
                SvcPublishedState* after) {
    // The time is compared as an unsigned difference, which stays right when the tick count wraps
    // around to 0 after about 49.7 days.
    const DWORD start = GetTickCount();
    for (;;) {
        // If 5 reloads had started before the request, the one awaited is number 6. When number 5
        // finishes, 5 - 6 gives -1 and the wait goes on; when 6 finishes, the difference is 0.
        // Taking the difference as a signed number keeps the order right across a wrap of 32-bit
        // counters.
        if (system.read_state(after) && after->process_id == before.process_id &&
            static_cast<int32_t>(after->reloads_done - (before.reloads_started + 1)) >= 0)
            return QORCTL_OK;
        // The counters of another process cannot be compared with those in before, so a service
        // that restarted ends the wait at once. The limit is checked after the state, so a reload
        // that finishes at the last moment still counts.
        if (after->process_id != before.process_id || GetTickCount() - start > kReloadWaitMs)
            return QORCTL_UNREACHABLE;
        // A short pause between looks: the end of the reload is noticed within about 50 ms without
        // keeping a processor busy.
        Sleep(50);
    }
}

void PrintReload(const SvcPublishedState& state, bool json, FILE* out) {
    if (json) {
        // A reload with refused values is still reported as done; the refused ones are listed
        // beside the changes, and the exit code from RunReload tells the two cases apart.
        PrintJson(out, "\"reloaded\":true,\"changes\":" + JsonWide(state.reload_changes) +
                           ",\"refused\":" + JsonWideArray(state.reload_refused));
        return;
    }
    std::fprintf(out, "Settings reloaded: %s\n", WideTo(CP_ACP, state.reload_changes).c_str());
    for (const std::wstring& refusal : state.reload_refused)
        std::fprintf(out, "Refused setting: %s\n", WideTo(CP_ACP, refusal).c_str());
}

// Returns once the service has the new settings and engines in force, so the next access is
// decided by them.
int RunReload(const QorctlSystem& system, const Options& options, FILE* out, FILE* err) {
    const QorctlServiceInfo service = system.query_service();
    SvcPublishedState before;
    // Read before the reload is requested. Taken afterwards, the count of started reloads could
    // already include the requested one, and AwaitReload would wait for one that nobody asked for.
    const bool published = service.process_id != 0 && system.read_state(&before) &&
                           before.process_id == service.process_id;
    int exit_code = QORCTL_OK;
    // Requested even when no state was published: the service may well reload, and only the proof
    // of it is missing. That case is reported further down as not known.
    const unsigned long error = system.request_reload();
    if (error == ERROR_ACCESS_DENIED) {
        std::fprintf(err,
                     "qorctl: the service manager refused the reload: run qorctl as an "
                     "administrator from an elevated prompt\n");
        exit_code = QORCTL_ACCESS_DENIED;
    } else if (error != 0) {
        std::fprintf(err, "qorctl: the service %ls is not running (%lu)\n", SVC_SERVICE_NAME,
                     error);
        exit_code = QORCTL_UNREACHABLE;
    } else if (!published) {
        std::fprintf(err,
                     "qorctl: the service does not report its reloads: not known whether the "
                     "settings are in force\n");
        exit_code = QORCTL_UNREACHABLE;
    }
    SvcPublishedState after;
    // Waits only when the request was accepted and there is a valid state to compare with; every
    // earlier failure has printed its own message.
    if (exit_code == QORCTL_OK && AwaitReload(system, before, &after) != QORCTL_OK) {
        std::fprintf(err, "qorctl: the service did not finish the reload within %lu s\n",
                     kReloadWaitMs / 1000);
        exit_code = QORCTL_UNREACHABLE;
    }
    if (exit_code != QORCTL_OK) {
        if (options.json) PrintJsonError(out, exit_code);
        return exit_code;
    }
    PrintReload(after, options.json, out);
    // The reload itself worked; a refused value still gives a code of its own so that a script
    // notices it.
    return after.reload_refused.empty() ? QORCTL_OK : QORCTL_SETTINGS_REFUSED;
}

// Goes to err, so that out stays empty for a script that reads the answer from there. This holds
// with --json too.
int Usage(FILE* err) {
    std::fputs(kUsage, err);
    return QORCTL_USAGE;
}

}  // namespace

int RunQorctl(const std::vector<std::string>& command_line, const QorctlSystem& system, FILE* out,
              FILE* err) {
    Options options;
    std::vector<std::string> arguments;
    if (!TakeOptions(command_line, &options, &arguments)) return Usage(err);
    if (options.standalone) {
        const QorctlServiceInfo service = system.query_service();
        // Anything but stopped counts, the pending states and paused included, since the installed
        // service may hold the pipe in those as well.
        if (service.installed && service.state != SERVICE_STOPPED) {
            std::fprintf(err,
                         "qorctl: --standalone is refused while the installed service %ls runs: "
                         "it serves the command pipe, ask it without --standalone\n",
                         SVC_SERVICE_NAME);
            return QORCTL_USAGE;
        }
    }
    // Raw text is sent as given, without the checks on separators and full paths below. Together
    // with --json this branch is skipped, and since --raw is no verb the call ends in the usage
    // text.
    if (arguments.size() == 2 && arguments[0] == "--raw" && !options.json) {
        std::string reply;
        int result = Send(system.transport, options.standalone, arguments[1], &reply, err);
        // A refusal is a reply as well and is printed; after a failure of the pipe there is
        // nothing to print.
        if (result == QORCTL_OK || result == QORCTL_REFUSED) {
            std::fprintf(out, "%s\n", reply.c_str());
        }
        return result;
    }
    const Verb* verb = arguments.empty() ? nullptr : FindVerb(arguments[0]);
    size_t paths = arguments.empty() ? 0 : arguments.size() - 1;
    // The verb's own word is skipped. With no arguments the offset has to be 0, because a step
    // past the end of an empty vector is not allowed.
    bool sendable =
        std::all_of(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), IsSendable);
    // The null test must stay first, as the conditions after it read the verb. Reload is refused
    // with --standalone because it is requested through the service manager, which does not know
    // such a run.
    if (verb == nullptr || paths < verb->min_paths || paths > verb->max_paths || !sendable ||
        (options.standalone && verb->kind == VERB_RELOAD)) {
        // A more exact reason is printed before the general usage text when a value cannot be
        // sent.
        if (!sendable) {
            std::fprintf(err, "qorctl: a path or threat name is empty or contains \"%%@\"\n");
        }
        return Usage(err);
    }
    // The threat name of add is no path.
    const size_t last_path =
        verb->code == CMD_ADD ? std::min<size_t>(arguments.size(), 2) : arguments.size();
    // All paths are checked before any is sent, so one bad path among several leaves the whole
    // call without effect.
    for (size_t i = 1; i < last_path; ++i) {
        if (IsFullPath(arguments[i])) continue;
        std::fprintf(err,
                     "qorctl: %s is not a full path: give the drive and folder (C:\\dir\\file) "
                     "or a UNC path (\\\\server\\share\\file); nothing was sent\n",
                     arguments[i].c_str());
        return QORCTL_USAGE;
    }
    if (verb->kind == VERB_STATUS) return RunStatus(system, options, out);
    if (verb->kind == VERB_RELOAD) return RunReload(system, options, out, err);
    return RunCommand(system, options, *verb, arguments, out, err);
}

int RunQorctl(const std::vector<std::string>& arguments, QorctlTransport transport, FILE* out,
              FILE* err) {
    // Only the pipe is replaced: the service manager, the published state and the settings are
    // still those of the machine it runs on. A caller that needs those replaced too has to use the
    // other overload.
    QorctlSystem system = QorctlRealSystem();
    system.transport = transport;
    return RunQorctl(arguments, system, out, err);
}
