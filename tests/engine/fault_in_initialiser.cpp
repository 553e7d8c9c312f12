// A library whose initialiser faults while QOR_FAULT_IN_INITIALISER is set.
#include <windows.h>

namespace {
int* volatile g_nowhere = nullptr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH &&
        GetEnvironmentVariableW(L"QOR_FAULT_IN_INITIALISER", nullptr, 0) != 0)
        *g_nowhere = 1;
    return TRUE;
}
