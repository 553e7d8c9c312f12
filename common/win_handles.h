#pragma once
// The kinds of Windows handle the project owns, each with the value its failures give and the
// function that closes it.
#include <windows.h>

#include "unique_handle.h"

// Objects closed with CloseHandle have two invalid values, and each API family gives one of
// them on failure: null (CreateEvent, OpenProcessToken, DuplicateHandle, _beginthreadex) or
// INVALID_HANDLE_VALUE (CreateFile, CreateNamedPipe). Neither is ever closed, whichever the
// owner holds; the two traits differ only in the value an empty owner holds, so code that
// compares Get() with its API's failure value reads the same as before.
inline bool IsOpenKernelHandle(HANDLE handle) noexcept {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// Files and pipes: empty is INVALID_HANDLE_VALUE.
struct FileHandleTraits {
    using Value = HANDLE;
    static HANDLE Empty() noexcept { return INVALID_HANDLE_VALUE; }
    static bool IsValid(HANDLE handle) noexcept { return IsOpenKernelHandle(handle); }
    static void Close(HANDLE handle) noexcept { CloseHandle(handle); }
};

// Events, threads, tokens: empty is null.
struct KernelHandleTraits {
    using Value = HANDLE;
    static HANDLE Empty() noexcept { return nullptr; }
    static bool IsValid(HANDLE handle) noexcept { return IsOpenKernelHandle(handle); }
    static void Close(HANDLE handle) noexcept { CloseHandle(handle); }
};

// FindFirstFile's searches: INVALID_HANDLE_VALUE is the only failure.
struct FindHandleTraits {
    using Value = HANDLE;
    static HANDLE Empty() noexcept { return INVALID_HANDLE_VALUE; }
    static bool IsValid(HANDLE handle) noexcept { return handle != INVALID_HANDLE_VALUE; }
    static void Close(HANDLE handle) noexcept { FindClose(handle); }
};

struct RegistryKeyTraits {
    using Value = HKEY;
    static HKEY Empty() noexcept { return nullptr; }
    static bool IsValid(HKEY key) noexcept { return key != nullptr; }
    static void Close(HKEY key) noexcept { RegCloseKey(key); }
};

struct ServiceHandleTraits {
    using Value = SC_HANDLE;
    static SC_HANDLE Empty() noexcept { return nullptr; }
    static bool IsValid(SC_HANDLE handle) noexcept { return handle != nullptr; }
    static void Close(SC_HANDLE handle) noexcept { CloseServiceHandle(handle); }
};

struct EventSourceTraits {
    using Value = HANDLE;
    static HANDLE Empty() noexcept { return nullptr; }
    static bool IsValid(HANDLE source) noexcept { return source != nullptr; }
    static void Close(HANDLE source) noexcept { DeregisterEventSource(source); }
};

struct LibraryModuleTraits {
    using Value = HMODULE;
    static HMODULE Empty() noexcept { return nullptr; }
    static bool IsValid(HMODULE module) noexcept { return module != nullptr; }
    static void Close(HMODULE module) noexcept { FreeLibrary(module); }
};

// Memory the system allocated for the caller to LocalFree; Pointer is its pointer type.
template <typename Pointer>
struct LocalMemoryTraits {
    using Value = Pointer;
    static Pointer Empty() noexcept { return nullptr; }
    static bool IsValid(Pointer memory) noexcept { return memory != nullptr; }
    static void Close(Pointer memory) noexcept { LocalFree(memory); }
};

using FileHandle = UniqueHandle<FileHandleTraits>;
using KernelHandle = UniqueHandle<KernelHandleTraits>;
using FindHandle = UniqueHandle<FindHandleTraits>;
using RegistryKey = UniqueHandle<RegistryKeyTraits>;
using ServiceHandle = UniqueHandle<ServiceHandleTraits>;
using EventSourceHandle = UniqueHandle<EventSourceTraits>;
using LibraryModule = UniqueHandle<LibraryModuleTraits>;
template <typename Pointer>
using LocalMemory = UniqueHandle<LocalMemoryTraits<Pointer>>;
