/*
 * Hands the command line to RunQorctl and returns its exit code.
 */
#include <string>
#include <vector>

#include "qorctl.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return RunQorctl(arguments, QorctlRealSystem(), stdout, stderr);
}
