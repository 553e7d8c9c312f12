// Takes the command pipe's name before the service can: creates it with room for one instance,
// prints "squatting", serves one client by counting what it sends until it closes, prints
// "received <n> bytes" and ends, which frees the name. Exit 1 when the name was not free.
#include <windows.h>

#include <cstdio>

#include "oasvc_pipe_names.h"

int main() {
    HANDLE pipe = CreateNamedPipeA(OASVC_COMMAND_PIPE_NAME, PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("cannot squat: %lu\n", GetLastError());
        return 1;
    }
    std::printf("squatting\n");
    std::fflush(stdout);
    unsigned long total = 0;
    if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
    }
    std::printf("received %lu bytes\n", total);
    CloseHandle(pipe);
    return 0;
}
