/* Exits 0 when this machine runs 32-bit x86 code inside a 64-bit process (compatibility mode),
 * which Wine's WoW64 needs for every 32-bit Windows program. Where it cannot (a kernel without
 * IA32 emulation, or a virtual machine without compatibility mode), the far return to the 32-bit
 * user code segment faults and the process ends with SIGSEGV. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#define USER32_CS 0x23
#define USER_CS 0x33

static volatile uint64_t resume;

int main(void) {
    uint8_t* low = mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED) return 2;
    /* 32-bit: mov eax, 42; ljmp USER_CS:(low + 64) */
    const uint8_t code32[] = {0xb8, 42, 0, 0, 0, 0xea, 0, 0, 0, 0, USER_CS, 0};
    memcpy(low, code32, sizeof code32);
    uint32_t back = (uint32_t)(uintptr_t)(low + 64);
    memcpy(low + 6, &back, sizeof back);
    /* 64-bit at low + 64: movabs r11, &resume; jmp *(r11) */
    uint8_t stub[] = {0x49, 0xbb, 0, 0, 0, 0, 0, 0, 0, 0, 0x41, 0xff, 0x23};
    uint64_t resume_address = (uint64_t)(uintptr_t)&resume;
    memcpy(stub + 2, &resume_address, sizeof resume_address);
    memcpy(low + 64, stub, sizeof stub);

    int eax;
    __asm__ volatile(
        "lea 1f(%%rip), %%rax\n\t"
        "mov %%rax, (%1)\n\t"
        "mov %%rsp, %%r12\n\t"
        "pushq %3\n\t"
        "pushq %2\n\t"
        "lretq\n"
        "1:\n\t"
        "mov %%r12, %%rsp\n\t"
        "mov %%eax, %0\n\t"
        : "=r"(eax)
        : "r"(&resume), "r"((uint64_t)(uintptr_t)low), "i"(USER32_CS)
        : "rax", "r11", "r12", "memory");
    printf("32-bit code ran: %d\n", eax);
    return eax == 42 ? 0 : 1;
}
