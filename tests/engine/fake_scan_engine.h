#pragma once
// An in-process SCAN.DLL for tests: scripted statuses, a record of every call, and checks that
// no instance is destroyed or shared while a scan uses it.
#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/scan_engine_loader.h"

struct FakeScanEngine {
    struct OptionCall {
        SCAN_INSTANCE instance;
        int32_t option;
        int32_t value;
    };
    // By-handle scans leave path_again empty; ScanObject leaves file null and pass_on 0. A null
    // path is stored as an empty string.
    struct ScanCall {
        SCAN_INSTANCE instance;
        uint32_t kind;  // ScanObject's kind; by-handle scans record 99
        void* file;
        std::wstring path;
        std::wstring path_again;
        uint32_t mode;
        uint32_t pass_on;
    };

    // Not recursive: code that holds it must not call CountCalls, StopRequested or the other
    // helpers that lock it themselves.
    std::mutex mutex;

    // Scripted answers; an empty queue answers SCAN_OK.
    std::deque<SCAN_RESULT> initialize_results;
    SCAN_RESULT create_result = SCAN_OK;
    std::map<int32_t, SCAN_RESULT> option_results;
    SCAN_RESULT destroy_result = SCAN_OK;
    bool confirm_shutdown = true;  // Uninitialize answers 0 once every initialisation is undone
    SCAN_RESULT scan_result = SCAN_OK;
    bool scan_throws = false;
    bool scan_faults = false;    // the scan raises an access violation, as a faulting engine does
    std::wstring faulting_path;  // a scan of this path faults as well
    // Runs on the scanning thread just before a scan faults.
    std::function<void()> as_scan_faults;
    // A scan of this path is stuck, deaf to stop requests, until hang_released is set.
    std::wstring hanging_path;
    bool hang_released = false;
    // Runs inside the next CreateInstance call (outside the fake's lock), then is dropped.
    std::function<void()> inside_next_create_instance;
    // Runs inside the next DestroyInstance call (outside the fake's lock), then is dropped.
    std::function<void()> inside_next_destroy_instance;
    // While set, DestroyInstance waits inside until it is cleared (a slow engine teardown).
    bool destroy_held = false;
    bool destroy_entered = false;
    uint32_t scan_status = SCAN_STATUS_CLEAN;
    std::wstring threat_name;   // empty: no threat name given
    DWORD scan_ms = 0;          // how long a scan takes unless stopped
    DWORD stop_latency_ms = 0;  // how long a scan runs on after a stop request
    bool delete_scanned_file = false;
    // Runs on the scanning thread as a scan returns, after everything the fake does.
    std::function<void()> as_scan_returns;

    // Record.
    std::vector<std::string> calls;
    std::vector<OptionCall> options;
    std::vector<ScanCall> scans;
    std::vector<SCAN_INSTANCE> destroyed;
    std::vector<SCAN_INSTANCE> faulted;  // instances whose scan faulted
    int initialized = 0;
    // Reset leaves this alone, so handles stay unique across tests and a late scan on an instance
    // from an earlier test counts as one on a dead instance.
    SCAN_INSTANCE next_instance = 0x100;
    std::set<SCAN_INSTANCE> alive;
    std::set<SCAN_INSTANCE> stop_requested;
    std::map<SCAN_INSTANCE, int> scans_running;
    int destroyed_while_scanning = 0;
    int scans_on_dead_instance = 0;
    int most_scans_at_once_on_one_instance = 0;

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        initialize_results.clear();
        create_result = SCAN_OK;
        option_results.clear();
        destroy_result = SCAN_OK;
        confirm_shutdown = true;
        scan_result = SCAN_OK;
        scan_throws = false;
        scan_faults = false;
        faulting_path.clear();
        as_scan_faults = nullptr;
        hanging_path.clear();
        hang_released = false;
        inside_next_create_instance = nullptr;
        inside_next_destroy_instance = nullptr;
        destroy_held = false;
        destroy_entered = false;
        scan_status = SCAN_STATUS_CLEAN;
        threat_name.clear();
        scan_ms = 0;
        stop_latency_ms = 0;
        delete_scanned_file = false;
        as_scan_returns = nullptr;
        calls.clear();
        options.clear();
        scans.clear();
        destroyed.clear();
        faulted.clear();
        initialized = 0;
        alive.clear();
        stop_requested.clear();
        scans_running.clear();
        destroyed_while_scanning = 0;
        scans_on_dead_instance = 0;
        most_scans_at_once_on_one_instance = 0;
    }

    int CountCalls(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        int count = 0;
        // Compares whole entries. Some carry a detail after a colon, such as "SetIntOption:" with
        // the option number, and must be asked for in full.
        for (const std::string& call : calls) count += call == name;
        return count;
    }

    bool OptionSet(SCAN_INSTANCE instance, int32_t option) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const OptionCall& call : options) {
            // Finds whether the option was ever set to 1; a later 0 does not undo it.
            if (call.instance == instance && call.option == option && call.value == 1) return true;
        }
        return false;
    }

    bool StopRequested(SCAN_INSTANCE instance) {
        std::lock_guard<std::mutex> lock(mutex);
        return stop_requested.count(instance) != 0;
    }

    int ScansRunning() {
        std::lock_guard<std::mutex> lock(mutex);
        int running = 0;
        for (const auto& instance : scans_running) running += instance.second;
        return running;
    }

    // The engine's functions take no context pointer, so they need one object they can all reach.
    static FakeScanEngine& Get() {
        static FakeScanEngine fake;
        return fake;
    }

    // A real access violation in the fake's own code, as a faulting engine raises in its image.
    static void Fault() {
        static int* volatile nowhere = nullptr;
        *nowhere = 0;
    }

    bool HangReleased() {
        // Locked anew for each poll, which leaves the setter room to take the mutex between two
        // polls.
        std::lock_guard<std::mutex> lock(mutex);
        return hang_released;
    }

    // Runs one scan: marks the instance busy, waits scan_ms or until stopped, answers.
    SCAN_RESULT Scan(const ScanCall& call, uint32_t* status, const wchar_t** threat) {
        bool faults;
        bool hangs;
        std::function<void()> before_fault;
        {
            std::lock_guard<std::mutex> lock(mutex);
            hangs = !hanging_path.empty() && call.path == hanging_path;
            faults = scan_faults || (!faulting_path.empty() && call.path == faulting_path);
            if (faults) {
                calls.push_back("faulting scan");
                faulted.push_back(call.instance);
                before_fault = as_scan_faults;
            }
        }
        // Raised with no lock of the fake held, as the real engine's test fault is.
        if (faults) {
            if (before_fault) before_fault();
            Fault();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(call.kind == 99 ? "ScanObjectByHandle" : "ScanObject");
            scans.push_back(call);
            if (!alive.count(call.instance)) ++scans_on_dead_instance;
            int running = ++scans_running[call.instance];
            if (running > most_scans_at_once_on_one_instance)
                most_scans_at_once_on_one_instance = running;
        }
        if (hangs) {
            while (!HangReleased()) Sleep(5);
        }
        bool stopped = false;
        for (DWORD waited = 0; waited < scan_ms; waited += 5) {
            if (StopRequested(call.instance)) {
                Sleep(stop_latency_ms);
                stopped = true;
                break;
            }
            Sleep(5);
        }
        std::lock_guard<std::mutex> lock(mutex);
        --scans_running[call.instance];
        if (scan_throws) throw std::runtime_error("engine fault");
        if (delete_scanned_file) DeleteFileW(call.path.c_str());
        // As the engine does: a scan cut short tells so, whatever it would have found.
        *status = stopped ? SCAN_STATUS_STOPPED : scan_status;
        *threat = threat_name.empty() ? nullptr : threat_name.c_str();
        if (as_scan_returns) as_scan_returns();
        return scan_result;
    }

    static SCAN_RESULT SCANENGINE_CALL Initialize(const wchar_t* folder, const wchar_t*) {
        FakeScanEngine& fake = Get();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.calls.push_back("Initialize:" + std::string(folder, folder + wcslen(folder)));
        SCAN_RESULT result = SCAN_OK;
        if (!fake.initialize_results.empty()) {
            result = fake.initialize_results.front();
            fake.initialize_results.pop_front();
        }
        if (result == SCAN_OK) ++fake.initialized;
        return result;
    }
    static SCAN_RESULT SCANENGINE_CALL CreateInstance(SCAN_INSTANCE* instance) {
        FakeScanEngine& fake = Get();
        std::function<void()> inside;
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            inside.swap(fake.inside_next_create_instance);
        }
        if (inside) inside();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.calls.push_back("CreateInstance");
        if (fake.create_result != SCAN_OK) return fake.create_result;
        *instance = fake.next_instance++;
        fake.alive.insert(*instance);
        return SCAN_OK;
    }
    static SCAN_RESULT SCANENGINE_CALL SetIntOption(SCAN_INSTANCE instance, int32_t option,
                                                    int32_t value) {
        FakeScanEngine& fake = Get();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.calls.push_back("SetIntOption:" + std::to_string(option));
        fake.options.push_back({instance, option, value});
        if (option == SCAN_OPT_STOP && value == 1) fake.stop_requested.insert(instance);
        if (option == SCAN_OPT_STOP && value == 0) fake.stop_requested.erase(instance);
        auto scripted = fake.option_results.find(option);
        return scripted == fake.option_results.end() ? SCAN_OK : scripted->second;
    }
    static SCAN_RESULT SCANENGINE_CALL ScanObjectByHandle(SCAN_INSTANCE instance, void* file,
                                                          const wchar_t* path, uint32_t mode,
                                                          uint32_t* status, uint32_t*,
                                                          const wchar_t** threat,
                                                          uint32_t pass_on) {
        ScanCall call{instance, 99, file, path ? path : L"", L"", mode, pass_on};
        return Get().Scan(call, status, threat);
    }
    static SCAN_RESULT SCANENGINE_CALL ScanObject(SCAN_INSTANCE instance, uint32_t kind,
                                                  const wchar_t* path, uint32_t one,
                                                  uint32_t* status, uint32_t*,
                                                  const wchar_t** threat, uint32_t,
                                                  const wchar_t* path_again) {
        ScanCall call{instance, kind, nullptr, path ? path : L"", path_again ? path_again : L"",
                      one,      0};
        return Get().Scan(call, status, threat);
    }
    static SCAN_RESULT SCANENGINE_CALL DestroyInstance(SCAN_INSTANCE instance) {
        FakeScanEngine& fake = Get();
        std::function<void()> inside;
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            inside.swap(fake.inside_next_destroy_instance);
        }
        if (inside) inside();
        std::unique_lock<std::mutex> lock(fake.mutex);
        fake.calls.push_back("DestroyInstance");
        fake.destroy_entered = true;
        while (fake.destroy_held) {
            lock.unlock();
            Sleep(5);
            lock.lock();
        }
        if (fake.destroy_result != SCAN_OK || !fake.alive.count(instance))
            return SCAN_E_BAD_INSTANCE;
        if (fake.scans_running[instance] > 0) ++fake.destroyed_while_scanning;
        fake.alive.erase(instance);
        fake.destroyed.push_back(instance);
        return SCAN_OK;
    }
    static SCAN_RESULT SCANENGINE_CALL Uninitialize() {
        FakeScanEngine& fake = Get();
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.calls.push_back("Uninitialize");
        if (fake.initialized == 0) return SCAN_E_NOT_INITIALIZED;
        --fake.initialized;
        return fake.initialized == 0 && fake.confirm_shutdown ? SCAN_OK : SCAN_E_STILL_IN_USE;
    }

    static const ScanEngineFunctions& Functions() {
        // Filled by position, so the order must follow the members of ScanEngineFunctions.
        static const ScanEngineFunctions table = {
            &Initialize, &CreateInstance,  &SetIntOption, &ScanObjectByHandle,
            &ScanObject, &DestroyInstance, &Uninitialize};
        return table;
    }
};

// Installs the fake, fresh, for one test.
class FakeScanEngineScope {
public:
    // Resets before installing, so that no call meets the script of an earlier test. Locals are
    // destroyed in reverse order, so a scope declared first outlasts the engine objects declared
    // after it.
    FakeScanEngineScope() {
        FakeScanEngine::Get().Reset();
        SetScanEngineFunctionsForTesting(&FakeScanEngine::Functions());
    }
    ~FakeScanEngineScope() { SetScanEngineFunctionsForTesting(nullptr); }
};
