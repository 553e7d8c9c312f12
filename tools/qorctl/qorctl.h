#pragma once
// qorctl: reads and changes the service's black list over the command pipe.
#include <cstdio>
#include <string>
#include <vector>

enum QorctlExit {
    QORCTL_OK = 0,
    QORCTL_REFUSED = 1,  // the service answered "%@1"
    QORCTL_USAGE = 2,
    QORCTL_UNREACHABLE = 3,  // no reply from the service
};

// Sends one request text and gives the reply; an OasvcClientResult.
using QorctlTransport = int (*)(const std::string& request, std::string* reply);

// Runs the command line (without the program name) and prints to out and err.
int RunQorctl(const std::vector<std::string>& arguments, QorctlTransport transport, FILE* out,
              FILE* err);

// The command pipe's transport: keeps trying for a few seconds while every instance is busy or
// no instance is waiting.
int SendToCommandPipe(const std::string& request, std::string* reply);
