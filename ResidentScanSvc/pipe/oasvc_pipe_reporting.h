#pragma once
// How the command pipe server reports: trace lines on the standard output, and what an
// administrator must hear of through the sink the service gives it.
#include <cstdio>

// Where the server reports what an administrator must hear of: the pipe could not be created or
// its name is held by another program (error, once per run of failures, with the failure's code
// as the last error) and it is served again afterwards (information); a worker that could not
// stop impersonating its client (error).
using OasvcEventSink = void (*)(const wchar_t* message, bool error);

// Writes one trace line and flushes it at once. Formats are literals checked against their
// arguments at compile time.
void OasvcTrace(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));
