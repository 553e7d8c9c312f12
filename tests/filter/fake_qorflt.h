/*
 * Each static function that stands in for the library locks the one shared instance, records its
 * call and answers with the status a test scripted. FakeQorFltScope resets that instance and hands
 * the function table to the loader, so the code under test runs without a driver. FlSetOpt keeps
 * the values it accepts by option, and Registered turns such a value back into a callable pointer.
 * The members are public and unguarded: a test that touches them while other threads call the
 * functions has to take the mutex itself.
 */
#pragma once
// An in-process QORFLT.DLL for tests: scripted statuses, a record of every call, and the
// callbacks it was given, so tests can call them as the library would.
#include <windows.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "filter/qorflt_loader.h"

struct FakeQorFlt {
    // Not recursive, so a method that holds it must not call another that locks. CountSetOpt
    // therefore formats its name first and leaves the locking to CountCalls.
    std::mutex mutex;

    QORFLT_STATUS query_result = QORFLT_OK;
    uint8_t driver_loaded = 1;
    uint8_t cache_available = 1;
    // An option listed here answers with its status and stores nothing in options, even when the
    // status is QORFLT_OK.
    std::map<uint64_t, QORFLT_STATUS> set_opt_results;
    int refused_varlen_call = 0;  // 1-based; 0 refuses none
    QORFLT_STATUS start_result = QORFLT_OK;
    QORFLT_STATUS stop_scanner_result = QORFLT_OK;
    QORFLT_STATUS stop_driver_result = QORFLT_OK;
    QORFLT_STATUS invalidate_result = QORFLT_OK;

    std::vector<std::string> calls;  // "FlSetOpt:<hex option>", other functions by name
    std::map<uint64_t, uint64_t> options;
    std::vector<std::wstring> varlen_values;
    std::vector<uint32_t> varlen_lengths;
    std::vector<uint32_t> start_arguments;
    void* start_context = nullptr;
    std::vector<std::wstring> invalidated;
    // Counted before anything is recorded, so that it counts while allocations fail too.
    int invalidations = 0;
    // Runs inside the next FlStopScanner call (outside the fake's lock), then is dropped: lets a
    // test act as a library that raises a callback or holds the caller there.
    std::function<void()> inside_next_stop_scanner;

    // Takes the lock, so it must not be called with the mutex held. It also drops the callback
    // addresses and the context of the connection before.
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        query_result = QORFLT_OK;
        driver_loaded = 1;
        cache_available = 1;
        set_opt_results.clear();
        refused_varlen_call = 0;
        start_result = QORFLT_OK;
        stop_scanner_result = QORFLT_OK;
        stop_driver_result = QORFLT_OK;
        invalidate_result = QORFLT_OK;
        calls.clear();
        options.clear();
        varlen_values.clear();
        varlen_lengths.clear();
        start_arguments.clear();
        start_context = nullptr;
        invalidated.clear();
        invalidations = 0;
        inside_next_stop_scanner = nullptr;
    }

    // Calls of the library functions other than FlSetOpt and FlSetOptVarlen, in order.
    std::vector<std::string> FunctionCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> result;
        for (const std::string& call : calls) {
            // rfind from position 0 is a prefix test, so "FlSetOpt:1F" and both spellings of
            // FlSetOptVarlen are left out. The "flags not cleared" entry stays in and upsets an
            // exact comparison.
            if (call.rfind("FlSetOpt", 0) != 0) result.push_back(call);
        }
        return result;
    }

    int CountCalls(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        int count = 0;
        for (const std::string& call : calls) count += call == name;
        return count;
    }

    int CountSetOpt(uint32_t option) {
        char name[32];
        std::snprintf(name, sizeof name, "FlSetOpt:%X", option);
        return CountCalls(name);
    }

    // Gives null for an option that was not set or was refused.
    template <typename Callback>
    Callback Registered(uint32_t option) {
        std::lock_guard<std::mutex> lock(mutex);
        // Looked up with find, since operator[] would add an entry and tests count the
        // registrations by options.size().
        auto found = options.find(option);
        if (found == options.end()) return nullptr;
        return reinterpret_cast<Callback>(static_cast<uintptr_t>(found->second));
    }

    static FakeQorFlt& Get() {
        // The library's functions get no pointer to the fake, so they reach it through this one
        // instance, which is made on first use.
        static FakeQorFlt fake;
        return fake;
    }

    static QORFLT_STATUS QORFLT_CALL FlQueryDriver(uint8_t* flag1, uint8_t* flag2) {
        FakeQorFlt& fake = Get();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.calls.push_back("FlQueryDriver");
        // The caller has to zero both flags beforehand. A stray value adds an entry to calls,
        // which fails a test that compares the sequence.
        if (*flag1 != 0 || *flag2 != 0) fake.calls.push_back("flags not cleared");
        *flag1 = fake.driver_loaded;
        *flag2 = fake.cache_available;
        return fake.query_result;
    }
    static QORFLT_STATUS QORFLT_CALL FlSetOpt(uint64_t option, uint64_t value) {
        FakeQorFlt& fake = Get();
        std::lock_guard<std::mutex> lock(fake.mutex);
        char name[32];
        std::snprintf(name, sizeof name, "FlSetOpt:%llX", static_cast<unsigned long long>(option));
        fake.calls.push_back(name);
        auto scripted = fake.set_opt_results.find(option);
        if (scripted != fake.set_opt_results.end()) return scripted->second;
        fake.options[option] = value;
        return QORFLT_OK;
    }
    static QORFLT_STATUS QORFLT_CALL FlSetOptVarlen(uint64_t option, uint32_t length,
                                                    const wchar_t* buffer) {
        FakeQorFlt& fake = Get();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.calls.push_back(option == QORFLT_OPT_TRUSTED_PROCESS ? "FlSetOptVarlen"
                                                                  : "FlSetOptVarlen:other");
        // The accepted values plus one is the number of this call: with 4 scripted, three values
        // are stored and the fourth call is refused. Setting -1 then keeps the next call, which
        // has the same number, from being refused too.
        if (static_cast<int>(fake.varlen_values.size()) + 1 == fake.refused_varlen_call) {
            fake.refused_varlen_call = -1;
            return QORFLT_E_INVALID_ARGUMENT;
        }
        // Measured by the terminator and not by the length passed, so a test can hold the two
        // against each other.
        fake.varlen_values.emplace_back(buffer, wcslen(buffer));
        fake.varlen_lengths.push_back(length);
        return QORFLT_OK;
    }
    static QORFLT_STATUS QORFLT_CALL FlStartScanner2(uint32_t a1, uint32_t a2, uint32_t a3,
                                                     uint32_t a4, uint32_t a5, uint32_t a6,
                                                     void* context) {
        FakeQorFlt& fake = Get();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.calls.push_back("FlStartScanner2");
        fake.start_arguments = {a1, a2, a3, a4, a5, a6};
        fake.start_context = context;
        return fake.start_result;
    }
    static QORFLT_STATUS QORFLT_CALL FlStopScanner() {
        FakeQorFlt& fake = Get();
        std::function<void()> inside;
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            fake.calls.push_back("FlStopScanner");
            // The swap empties the member, so a stop raised from inside the function does not run
            // it again.
            inside.swap(fake.inside_next_stop_scanner);
        }
        // Runs unlocked because the function may enter the code under test, which calls the fake
        // again and would block on the mutex.
        if (inside) inside();
        // The result is read after the function ran, so the function can still change it.
        std::lock_guard<std::mutex> lock(fake.mutex);
        return fake.stop_scanner_result;
    }
    static QORFLT_STATUS QORFLT_CALL FlStopDriver() {
        FakeQorFlt& fake = Get();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.calls.push_back("FlStopDriver");
        return fake.stop_driver_result;
    }
    static QORFLT_STATUS QORFLT_CALL FlInvalidateCacheEntryOfFile(const wchar_t* path) {
        FakeQorFlt& fake = Get();
        std::lock_guard<std::mutex> lock(fake.mutex);
        ++fake.invalidations;
        fake.calls.push_back("FlInvalidateCacheEntryOfFile");
        fake.invalidated.emplace_back(path);
        return fake.invalidate_result;
    }

    static const QorFltFunctions& Functions() {
        // Filled by position, so the order has to follow the members of QorFltFunctions.
        static const QorFltFunctions table = {&FlQueryDriver,
                                              &FlSetOpt,
                                              &FlSetOptVarlen,
                                              &FlStartScanner2,
                                              &FlStopScanner,
                                              &FlStopDriver,
                                              &FlInvalidateCacheEntryOfFile};
        return table;
    }
};

// Installs the fake, fresh, for one test.
class FakeQorFltScope {
public:
    FakeQorFltScope() {
        FakeQorFlt::Get().Reset();
        SetQorFltFunctionsForTesting(&FakeQorFlt::Functions());
    }
    ~FakeQorFltScope() { SetQorFltFunctionsForTesting(nullptr); }
};
