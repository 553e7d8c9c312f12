#include "oasvc_pipe_reporting.h"

#include <cstdarg>

void OasvcTrace(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}
