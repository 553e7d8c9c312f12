/*
 * Each class owns one Windows handle or memory block and releases it in its destructor, so every
 * return path of a function frees it. Copying is deleted because two owners would release the same
 * handle twice. The classes differ in how they are filled, through Out() or the constructor, and
 * in the value that means nothing is held, null or INVALID_HANDLE_VALUE.
 */
#pragma once
// Owners of the Windows handles the service host opens, so no path leaks one.
#include <windows.h>

class SvcRegKey {
public:
    SvcRegKey() = default;
    ~SvcRegKey() {
        if (m_key) RegCloseKey(m_key);
    }
    SvcRegKey(const SvcRegKey&) = delete;
    SvcRegKey& operator=(const SvcRegKey&) = delete;
    // Meant for a single fill by a call such as RegOpenKeyExW: a key already held is not closed
    // here, so a second fill would leak the first.
    HKEY* Out() { return &m_key; }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

class SvcScHandle {
public:
    explicit SvcScHandle(SC_HANDLE handle) : m_handle(handle) {}
    ~SvcScHandle() {
        if (m_handle) CloseServiceHandle(m_handle);
    }
    SvcScHandle(const SvcScHandle&) = delete;
    SvcScHandle& operator=(const SvcScHandle&) = delete;
    SC_HANDLE Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    SC_HANDLE m_handle;
};

class SvcLocalMemory {
public:
    SvcLocalMemory() = default;
    // LocalFree accepts null, so an object that was never filled needs no check.
    ~SvcLocalMemory() { LocalFree(m_memory); }
    SvcLocalMemory(const SvcLocalMemory&) = delete;
    SvcLocalMemory& operator=(const SvcLocalMemory&) = delete;
    PSECURITY_DESCRIPTOR* Out() { return &m_memory; }
    PSECURITY_DESCRIPTOR Get() const { return m_memory; }

private:
    PSECURITY_DESCRIPTOR m_memory = nullptr;
};

// A handle of a file or a file search, closed by the function of its kind.
template <BOOL(WINAPI* Close)(HANDLE)>
class SvcInvalidOnFailureHandle {
public:
    explicit SvcInvalidOnFailureHandle(HANDLE handle) : m_handle(handle) {}
    ~SvcInvalidOnFailureHandle() {
        if (m_handle != INVALID_HANDLE_VALUE) Close(m_handle);
    }
    SvcInvalidOnFailureHandle(const SvcInvalidOnFailureHandle&) = delete;
    SvcInvalidOnFailureHandle& operator=(const SvcInvalidOnFailureHandle&) = delete;
    HANDLE Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_handle;
};

using SvcFileHandle = SvcInvalidOnFailureHandle<CloseHandle>;
using SvcFindHandle = SvcInvalidOnFailureHandle<FindClose>;
