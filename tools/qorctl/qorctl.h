#pragma once
// qorctl: reads and changes the service's black list over the command pipe, shows the service's
// status and asks it to reload its settings; for people, and with --json for scripts.
#include <cstdio>
#include <string>
#include <vector>

#include "host/svc_published_state.h"
#include "host/svc_scan_settings.h"
#include "host/svc_setting_refusals.h"

// The exit codes; scripts rely on them, so they never change meaning.
enum QorctlExit {
    QORCTL_OK = 0,
    QORCTL_REFUSED = 1,  // the service answered "%@1"
    QORCTL_USAGE = 2,
    QORCTL_UNREACHABLE = 3,       // the service is not running, or no reply from it
    QORCTL_NOT_THE_SERVICE = 4,   // another process serves the pipe; nothing was sent to it
    QORCTL_ACCESS_DENIED = 5,     // the pipe or the service refused this user: not elevated
    QORCTL_NOT_LISTED = 6,        // query, release, block, remove: a path has no entry
    QORCTL_SETTINGS_REFUSED = 7,  // reload: done, but a value was refused
    QORCTL_STARTING = 8,          // status: the service is in its start delay, nothing is scanned
    QORCTL_NOT_PROTECTED = 9,     // status: degraded, not protecting, or not proven
    QORCTL_EVALUATION = 10,       // status: protecting, but with the evaluation stand-ins only
};

// Sends one request text and gives the reply; an OasvcClientResult. A server that is not the
// running service may have the request only when accept_standalone is set and the service is not
// running. *server_process_id, when asked for: the process that answered, 0 when none did.
using QorctlTransport = int (*)(const std::string& request, std::string* reply,
                                bool accept_standalone, unsigned long* server_process_id);

// What the service control manager says of the service.
struct QorctlServiceInfo {
    bool installed = false;
    unsigned long state = 0;  // SERVICE_STOPPED ... SERVICE_PAUSED
    unsigned long process_id = 0;
    std::string version;  // of the service's program file; empty when unknown
};

// Everything qorctl asks of the machine, so tests can stand in for it.
struct QorctlSystem {
    QorctlTransport transport;
    QorctlServiceInfo (*query_service)();
    SvcScanSettings (*read_settings)();
    // Sends the parameter-change control; 0 or the Windows error.
    unsigned long (*request_reload)();
    // The long form of an ANSI path (short names expanded) when the file exists, else empty.
    std::string (*long_path)(const std::string& path);
    // What the service published; false when nothing could be read.
    bool (*read_state)(SvcPublishedState* state);
    // The values under the policy and Parameters keys not applied as written (SvcSettingRefusals).
    std::vector<SvcSettingRefusal> (*refusals)(const SvcScanSettings& settings);
};

// The machine itself.
QorctlSystem QorctlRealSystem();

// Runs the command line (without the program name) and prints to out and err.
int RunQorctl(const std::vector<std::string>& arguments, const QorctlSystem& system, FILE* out,
              FILE* err);
// The same on this machine with another transport.
int RunQorctl(const std::vector<std::string>& arguments, QorctlTransport transport, FILE* out,
              FILE* err);

// The command pipe's transport, for the service the service control manager reports: keeps
// trying for a few seconds while every instance is busy or no instance is waiting.
int SendToCommandPipe(const std::string& request, std::string* reply,
                      bool accept_standalone = false, unsigned long* server_process_id = nullptr);

// Asks the service control manager for the running service's process id (0: not installed or
// not running); false when it could not say.
using QorctlServiceProcessQuery = bool (*)(unsigned long* process_id);

// As SendToCommandPipe, asking query which process is the service. A manager that cannot say is
// asked again for a few seconds; until it says, nothing is sent, to a standalone run neither (the
// service may be running): then OASVC_CLIENT_NOT_OPENED.
int SendToCommandPipeAsking(QorctlServiceProcessQuery query, const std::string& request,
                            std::string* reply, bool accept_standalone,
                            unsigned long* server_process_id = nullptr);

// As SendToCommandPipe, with the service's process id given (0: the service is not running).
int SendToCommandPipeServedBy(unsigned long service_process_id, const std::string& request,
                              std::string* reply, bool accept_standalone,
                              unsigned long* server_process_id = nullptr);
