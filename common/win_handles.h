#pragma once
// The kinds of Windows handle the project owns, each with the value its failures give and the
// function that closes it.
#include <windows.h>

#include "unique_handle.h"

// Objects closed with CloseHandle have two invalid values, and each API family gives one of
// them on failure: null (CreateEvent, OpenProcessToken, DuplicateHandle, _beginthreadex) or
// INVALID_HANDLE_VALUE (CreateFile, CreateNamedPipe). Neither is ever closed, whichever the
// owner holds; the kinds differ only in the value an empty owner holds, so code that compares
// Get() with its API's failure value reads the same as before.
enum class CloseHandleFailure { kNull, kInvalidHandleValue };

template <CloseHandleFailure Failure>
struct CloseHandleTraits {
    using Value = HANDLE;
    static HANDLE Empty() noexcept {
        return Failure == CloseHandleFailure::kNull ? nullptr : INVALID_HANDLE_VALUE;
    }
    static bool IsValid(HANDLE handle) noexcept {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    static void Close(HANDLE handle) noexcept { CloseHandle(handle); }
};

// FindFirstFile's searches: INVALID_HANDLE_VALUE is the only failure.
struct FindHandleTraits {
    using Value = HANDLE;
    static HANDLE Empty() noexcept { return INVALID_HANDLE_VALUE; }
    static bool IsValid(HANDLE handle) noexcept { return handle != INVALID_HANDLE_VALUE; }
    static void Close(HANDLE handle) noexcept { FindClose(handle); }
};

// Kinds whose only invalid value is null.
template <typename Handle, auto CloseFunction>
struct NullInvalidTraits {
    using Value = Handle;
    static Handle Empty() noexcept { return nullptr; }
    static bool IsValid(Handle handle) noexcept { return handle != nullptr; }
    static void Close(Handle handle) noexcept { CloseFunction(handle); }
};

// Files and pipes: empty is INVALID_HANDLE_VALUE.
using FileHandle = UniqueHandle<CloseHandleTraits<CloseHandleFailure::kInvalidHandleValue>>;
// Events, threads, tokens: empty is null.
using KernelHandle = UniqueHandle<CloseHandleTraits<CloseHandleFailure::kNull>>;
using FindHandle = UniqueHandle<FindHandleTraits>;
using RegistryKey = UniqueHandle<NullInvalidTraits<HKEY, &RegCloseKey>>;
using ServiceHandle = UniqueHandle<NullInvalidTraits<SC_HANDLE, &CloseServiceHandle>>;
using EventSourceHandle = UniqueHandle<NullInvalidTraits<HANDLE, &DeregisterEventSource>>;
using LibraryModule = UniqueHandle<NullInvalidTraits<HMODULE, &FreeLibrary>>;
// Memory the system allocated for the caller to LocalFree; Pointer is its pointer type.
template <typename Pointer>
using LocalMemory = UniqueHandle<NullInvalidTraits<Pointer, &LocalFree>>;
