// Probe, run by hand from the programs' folder (docs/reliability.md, "Memory over a month of
// uptime"): the engine table over SCAN.DLL with scans that fault the engine, printing committed
// private memory, working set and the reloads after faults; or a library loaded and freed in a
// loop, printing committed memory and the next free TLS index (a load that never frees its own
// shows there).
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "address_space.h"
#include "engine/engine_events.h"
#include "engine/engine_table.h"
#include "engine/scan_engine_loader.h"
#include "engine/scanner_engine.h"
#include "eventlog/svc_event_log.h"

namespace {

const char kMarker[] = "QOR-PROBE-ENGINE-FAULT";

uint64_t CommittedPrivate() { return MeasureAddressSpace().committed_private; }

uint64_t WorkingSet() {
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.WorkingSetSize;
}

// Counted, not kept: a record of every event would grow the memory measured.
std::atomic<int> g_reloads{0};

void CountReload(const wchar_t*, DWORD event_id) {
    if (event_id == SVC_EVENT_ENGINE_LIBRARY_RELOADED) ++g_reloads;
}

void ScanFile(EngineTable* table, int slot, const wchar_t* path) {
    HANDLE file =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE cell = file;
    table->UseEngine(slot,
                     [&](ScannerEngine* engine) { engine->ScanHandle(&cell, path, 0, false); });
    CloseHandle(file);
}

void LoadFree(int cycles, int every, const wchar_t* name) {
    const uint64_t start = CommittedPrivate();
    const uint64_t start_ws = WorkingSet();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        HMODULE module = LoadLibraryW(name);
        if (!module) {
            std::printf("load %d failed: error %lu\n", cycle, GetLastError());
            return;
        }
        FreeLibrary(module);
        if (cycle % every == 0) {
            const DWORD index = TlsAlloc();
            TlsFree(index);
            std::printf("loadfree %d committed %+lld ws %+lld next tls index %lu\n", cycle,
                        static_cast<long long>(CommittedPrivate() - start),
                        static_cast<long long>(WorkingSet() - start_ws), index);
            std::fflush(stdout);
        }
    }
}

void WriteFile(const wchar_t* path, const char* text) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    ::WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    CloseHandle(file);
}

// Faults the engine from faulting threads (slots 0, 1, ...) while clean threads scan on the next
// slots, printing every so many faults.
void Faults(int faults, int faulting_threads, int clean_threads, int every) {
    SetEnvironmentVariableA("QORSCAN_SIM_FAULT_MARKER", kMarker);
    const wchar_t faulting[] = L"probe_fault.bin";
    const wchar_t clean[] = L"probe_clean.bin";
    WriteFile(faulting, kMarker);
    WriteFile(clean, "clean");

    SetEngineEventSinkForTesting(&CountReload);
    EngineTable table;
    if (table.FillOrRepair() != 0) std::printf("fill failed\n");
    const uint64_t start = CommittedPrivate();
    const uint64_t start_ws = WorkingSet();
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < faulting_threads + clean_threads; ++t) {
        workers.emplace_back([&, t] {
            const int slot = t % EngineTable::kScanningSlots;
            if (t < faulting_threads) {
                while (done.fetch_add(1) < faults) ScanFile(&table, slot, faulting);
            } else {
                while (!stop.load()) ScanFile(&table, slot, clean);
            }
        });
    }
    for (int printed = 0; printed < faults; Sleep(5)) {
        const int now = std::min(done.load(), faults);
        if (now / every == printed / every && now < faults) continue;
        printed = now;
        std::printf("faults %d committed %+lld ws %+lld reloads %d abandoned %u\n", now,
                    static_cast<long long>(CommittedPrivate() - start),
                    static_cast<long long>(WorkingSet() - start_ws), g_reloads.load(),
                    AbandonedScanEngineInstances());
        std::fflush(stdout);
    }
    stop = true;
    for (std::thread& worker : workers) worker.join();
    table.EndRepairs();
    table.Release();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "faults" && argc == 6) {
        Faults(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
        return 0;
    }
    if (mode == "loadfree" && (argc == 4 || argc == 5)) {
        const std::string dll = argc == 5 ? argv[4] : "SCAN.DLL";
        const std::wstring name(dll.begin(), dll.end());
        LoadFree(std::atoi(argv[2]), std::atoi(argv[3]), name.c_str());
        return 0;
    }
    std::printf(
        "usage: engine_fault_probe faults <faults> <faulting threads> <clean threads> <every>\n"
        "       engine_fault_probe loadfree <cycles> <every> [library]\n");
    return 2;
}
