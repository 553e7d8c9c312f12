#pragma once
// Containment of structured exceptions (access violations and other processor faults) raised
// inside the scanning engine's own code, which C++ catch clauses do not see under MinGW.
#include <windows.h>

#include <cstdint>
#include <utility>

// The address range of a loaded module's image.
struct EngineImage {
    uintptr_t begin;
    uintptr_t end;

    bool Contains(const void* address) const {
        uintptr_t at = reinterpret_cast<uintptr_t>(address);
        return at >= begin && at < end;
    }
};

// Runs call(context) on this thread. When a processor fault (access violation, illegal
// instruction, division by zero, in-page error and the like) is raised by code inside image,
// the call is abandoned where it stands and the fault's code is returned; 0 when the call
// returned. What the abandoned frames held (locks, memory) is lost with them, so the caller
// must never use the faulted engine instance again. A fault anywhere else, and every other
// exception, passes on untouched (a fault outside the engine takes the process's crash path);
// the call must not let a C++ exception out. A contained fault is taken before any handler
// inside the engine sees it: an engine that handles its own faults cannot run inside this guard.
// Never load a library inside it: a fault in the library's initialiser would leave the loader
// lock held.
DWORD RunContained(void (*call)(void*), void* context, const EngineImage& image);

// RunContained for a callable.
template <typename Call>
DWORD CallContained(const EngineImage& image, Call&& call) {
    return RunContained(
        [](void* context) { (*static_cast<std::remove_reference_t<Call>*>(context))(); },
        const_cast<void*>(static_cast<const void*>(&call)), image);
}
