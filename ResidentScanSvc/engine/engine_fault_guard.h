#pragma once
// Containment of structured exceptions (access violations and other processor faults) raised
// inside the scanning engine, which C++ catch clauses do not see under MinGW.
#include <windows.h>

#include <utility>

// Runs call(context) on this thread. When a processor fault (access violation, illegal
// instruction, division by zero, in-page error and the like) is raised inside it, the call is
// abandoned where it stands and the fault's code is returned; 0 when the call returned. What
// the abandoned frames held (locks, memory) is lost with them, so the caller must not use the
// faulted engine instance again. Other exceptions (C++ ones included) pass untouched; the call
// must not let a C++ exception out. A fault is taken before any handler inside the engine sees
// it: an engine that handles its own faults cannot run inside this guard.
DWORD RunContained(void (*call)(void*), void* context);

// RunContained for a callable.
template <typename Call>
DWORD CallContained(Call&& call) {
    return RunContained(
        [](void* context) { (*static_cast<std::remove_reference_t<Call>*>(context))(); },
        const_cast<void*>(static_cast<const void*>(&call)));
}
