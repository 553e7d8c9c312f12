#include "engine_fault_guard.h"

#include <cstdint>

// A vectored handler sees the fault first, on the faulting thread; when that thread is inside
// RunContained it sends the thread to a stub that jumps back to RunContained's frame. The
// frame-based alternative (<excpt.h>'s __try1) is not usable on i686 with an optimised frame, and
// the jump keeps one mechanism for both targets.
namespace {

struct GuardFrame {
    void* jump[5];  // __builtin_setjmp's buffer
    DWORD code;
    GuardFrame* outer;
    EngineImage image;
#if !defined(_WIN64)
    // The head of the thread's exception-registration chain (FS:[0]) at the guard's entry.
    void* registrations;
#endif
};

// The innermost guard of each thread. A TLS slot rather than thread_local: the handler runs for
// every exception of every thread, and must not allocate (emulated TLS would, on a thread's
// first use) nor change the thread's last error.
DWORD g_guard_slot = TLS_OUT_OF_INDEXES;

GuardFrame* CurrentGuard() {
    DWORD last_error = GetLastError();
    void* guard = TlsGetValue(g_guard_slot);
    SetLastError(last_error);
    return static_cast<GuardFrame*>(guard);
}

bool IsProcessorFault(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_STACK_CHECK:
        case EXCEPTION_FLT_UNDERFLOW:
            return true;
        default:
            // A stack overflow leaves no room to run the way back on.
            return false;
    }
}

#if !defined(_WIN64)
// On i686 the engine's frames may have put exception registrations (FS:[0]) on the stack that
// the jump back abandons; left in the chain, the next exception on this thread would walk dead
// stack. RtlUnwind runs their unwind handlers and takes them off, as the system's unwind does
// before an except block runs. It is called from below the faulting frames, which are still
// intact there. RtlUnwind may return with ebx, esi, edi and ebp changed: the asm keeps them.
__attribute__((noinline)) void UnwindRegistrationsTo(void* target) {
    void* target_register = target;
    void* unwind_register = reinterpret_cast<void*>(&RtlUnwind);
    __asm__ __volatile__(
        "pushl %%ebp\n\t"
        "pushl $0\n\t"  // return value
        "pushl $0\n\t"  // exception record: the system makes one
        "pushl $0\n\t"  // target address: unused, RtlUnwind returns here
        "pushl %0\n\t"
        "call *%1\n\t"
        "popl %%ebp"
        : "+a"(target_register), "+c"(unwind_register)
        :
        : "ebx", "edx", "esi", "edi", "memory", "cc");
}
#endif

[[noreturn]] void ReturnToGuard() {
#if !defined(_WIN64)
    UnwindRegistrationsTo(CurrentGuard()->registrations);
#endif
    __builtin_longjmp(CurrentGuard()->jump, 1);
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* exception) {
    GuardFrame* guard = CurrentGuard();
    DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (!guard || !IsProcessorFault(code) ||
        !guard->image.Contains(exception->ExceptionRecord->ExceptionAddress))
        return EXCEPTION_CONTINUE_SEARCH;
    guard->code = code;
    CONTEXT* context = exception->ContextRecord;
    // Below the faulting frame, aligned as right after a call.
#if defined(_WIN64)
    context->Rsp = ((context->Rsp - 256) & ~static_cast<DWORD64>(15)) - 8;
    context->Rip = reinterpret_cast<DWORD64>(&ReturnToGuard);
#else
    context->Esp = ((context->Esp - 256) & ~static_cast<DWORD>(15)) - 4;
    context->Eip = reinterpret_cast<DWORD>(&ReturnToGuard);
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

bool InstallHandler() {
    g_guard_slot = TlsAlloc();
    return g_guard_slot != TLS_OUT_OF_INDEXES &&
           AddVectoredExceptionHandler(1, &OnException) != nullptr;
}

}  // namespace

__attribute__((noinline)) DWORD RunContained(void (*call)(void*), void* context,
                                             const EngineImage& image) {
    static const bool installed = InstallHandler();
    if (!installed) {
        call(context);
        return 0;
    }
    GuardFrame guard{};
    guard.outer = CurrentGuard();
    guard.image = image;
#if !defined(_WIN64)
    // NT_TIB's ExceptionList, the first field of the thread's block.
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(guard.registrations));
#endif
    if (__builtin_setjmp(guard.jump) == 0) {
        TlsSetValue(g_guard_slot, &guard);
        call(context);
        TlsSetValue(g_guard_slot, guard.outer);
        return 0;
    }
    TlsSetValue(g_guard_slot, guard.outer);
    return guard.code;
}
