/* Proves that the test root's Wine runs a 32-bit Windows program, in WoW64. */
#include <stdio.h>
#include <windows.h>

int main(void) {
    BOOL wow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &wow64)) {
        printf("IsWow64Process failed: %lu\n", GetLastError());
        return 2;
    }
    printf("wow64=%d pointer=%u\n", wow64 ? 1 : 0, (unsigned)sizeof(void*));
    return wow64 && sizeof(void*) == 4 ? 0 : 1;
}
