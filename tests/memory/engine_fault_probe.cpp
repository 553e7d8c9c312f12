// Probe: the engine table over SCAN.DLL with every scan faulting; prints committed private memory
// and working set every so many faults, and the reloads after faults.
// usage: engine_fault_probe <faults> <threads> <every> [loadfree <cycles>]
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../engine/recorded_events.h"
#include "engine_table.h"
#include "scan_engine_loader.h"
#include "scanner_engine.h"

namespace {

const char kMarker[] = "QOR-PROBE-ENGINE-FAULT";

uint64_t CommittedPrivate() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const uintptr_t top = reinterpret_cast<uintptr_t>(system.lpMaximumApplicationAddress);
    uint64_t committed = 0;
    MEMORY_BASIC_INFORMATION region;
    for (uintptr_t at = 0; at < top; at += region.RegionSize) {
        if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) != sizeof region)
            break;
        at = reinterpret_cast<uintptr_t>(region.BaseAddress);
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            committed += region.RegionSize;
    }
    return committed;
}

uint64_t WorkingSet() {
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.WorkingSetSize;
}

int CountReloads(RecordedEvents& events) {
    int count = 0;
    for (const RecordedEvent& event : events.Events())
        count += event.text == L"Antivirus engine library reloaded after engine faults";
    return count;
}

void ScanFile(EngineTable* table, int slot, const wchar_t* path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    HANDLE cell = file;
    table->UseEngine(slot, [&](ScannerEngine* engine) { engine->ScanHandle(&cell, path, 0, false); });
    CloseHandle(file);
}

void LoadFree(int cycles, int every, const wchar_t* name) {
    const uint64_t start = CommittedPrivate();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        HMODULE module = LoadLibraryW(name);
        if (!module) {
            std::printf("load failed %lu\n", GetLastError());
            return;
        }
        using Probe = int (*)();
        if (auto probe = reinterpret_cast<Probe>(GetProcAddress(module, "Probe"))) probe();
        FreeLibrary(module);
        if (cycle % every == 0) {
            const DWORD index = TlsAlloc();
            TlsFree(index);
            std::printf("loadfree %d committed %+lld next tls index %lu\n", cycle,
                        static_cast<long long>(CommittedPrivate() - start), index);
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const int faults = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    const int every = std::atoi(argv[3]);
    if (argc >= 6 && std::string(argv[4]) == "loadfree") {
        std::wstring name = L"SCAN.DLL";
        if (argc >= 7) name.assign(argv[6], argv[6] + std::strlen(argv[6]));
        LoadFree(std::atoi(argv[5]), every, name.c_str());
        return 0;
    }
    SetEnvironmentVariableA("QORSCAN_SIM_FAULT_MARKER", kMarker);
    const wchar_t path[] = L"probe_fault.bin";
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, kMarker, sizeof kMarker, &written, nullptr);
    CloseHandle(file);
    const wchar_t clean[] = L"probe_clean.bin";
    file = CreateFileW(clean, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    WriteFile(file, "clean", 5, &written, nullptr);
    CloseHandle(file);
    const int clean_threads = argc >= 5 && std::string(argv[4]) != "loadfree" ? std::atoi(argv[4]) : 0;

    RecordedEvents events;
    EngineTable table;
    if (table.FillOrRepair() != 0) std::printf("fill failed\n");
    const uint64_t start = CommittedPrivate();
    const uint64_t start_ws = WorkingSet();
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            while (done.fetch_add(1) < faults) ScanFile(&table, t % 5, path);
        });
    }
    std::atomic<bool> stop{false};
    for (int t = 0; t < clean_threads; ++t) {
        workers.emplace_back([&, t] {
            while (!stop.load()) ScanFile(&table, (threads + t) % 5, clean);
        });
    }
    int last = 0;
    while (last < faults) {
        const int now = done.load();
        if (now / every > last / every || now >= faults) {
            last = now;
            std::printf("faults %d committed %+lld ws %+lld reloads %d abandoned %u\n", now,
                        static_cast<long long>(CommittedPrivate() - start),
                        static_cast<long long>(WorkingSet() - start_ws), CountReloads(events),
                        AbandonedScanEngineInstances());
            std::fflush(stdout);
        }
        Sleep(5);
    }
    stop = true;
    for (std::thread& worker : workers) worker.join();
    std::printf("end committed %+lld reloads %d abandoned %u events %zu\n",
                static_cast<long long>(CommittedPrivate() - start), CountReloads(events),
                AbandonedScanEngineInstances(), events.Events().size());
    table.EndRepairs();
    table.Release();
    return 0;
}
