#pragma once
// qorctl: reads and changes the service's black list over the command pipe.
#include <cstdio>
#include <string>
#include <vector>

enum QorctlExit {
    QORCTL_OK = 0,
    QORCTL_REFUSED = 1,  // the service answered "%@1"
    QORCTL_USAGE = 2,
    QORCTL_UNREACHABLE = 3,      // no reply from the service
    QORCTL_NOT_THE_SERVICE = 4,  // another process serves the pipe; nothing was sent to it
    QORCTL_ACCESS_DENIED = 5,    // the pipe refused this user: not LocalSystem, not elevated
};

// Sends one request text and gives the reply; an OasvcClientResult. A server that is not the
// running service may have the request only when accept_standalone is set and the service is not
// running.
using QorctlTransport = int (*)(const std::string& request, std::string* reply,
                                bool accept_standalone);

// Runs the command line (without the program name) and prints to out and err.
int RunQorctl(const std::vector<std::string>& arguments, QorctlTransport transport, FILE* out,
              FILE* err);

// The command pipe's transport, for the service the service control manager reports: keeps
// trying for a few seconds while every instance is busy or no instance is waiting.
int SendToCommandPipe(const std::string& request, std::string* reply,
                      bool accept_standalone = false);

// As SendToCommandPipe, with the service's process id given (0: the service is not running).
int SendToCommandPipeServedBy(unsigned long service_process_id, const std::string& request,
                              std::string* reply, bool accept_standalone);
