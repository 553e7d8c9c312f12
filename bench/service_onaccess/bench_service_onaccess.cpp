// The service's own on-access cost. Five threads call the scan-request callback the service
// registered, as the filter library's scanner threads do (each with its own thread index, the
// open file's handle in a cell, the context given at the scanner's start), on real files with
// SCAN.DLL; against five threads calling SCAN.DLL directly on the same handles. No control pipe
// and no simulated driver: the filter library is a table that only keeps what the service
// registers. Rounds of the two sides alternate, so both see the same machine.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "blacklist/black_list_manager.h"
#include "filter/mini_driver_interface.h"
#include "filter/qorflt_loader.h"
#include "engine/scan_engine_loader.h"
#include "engine/scanner_engine.h"
#include "common/scan_verdicts.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kScannerThreads = MiniDriverInterface::kScanningSlots;
// Many short rounds, the two sides taking turns in the order ABBA, so that both see the same
// changes in the load of a shared machine.
const int kRounds = 100;
const int kPassesPerRound = 2;
const wchar_t kFolder[] = L"bench_service_onaccess";
// Clean files of a few KB to a few MB, this cycle repeated.
const DWORD kCleanSizes[] = {4u << 10, 12u << 10, 48u << 10, 200u << 10, 800u << 10, 3u << 20};
const int kCleanCycles = 10;
// Infected files: a signature pattern inside filler of the given size, and the hash sample.
struct InfectedFile {
    DWORD size;
    const char* pattern;
};
const InfectedFile kInfected[] = {
    {6u << 10, "QOR-TEST-PATTERN-SIGNATURE"}, {30u << 10, "QOR-TEST-PATTERN-SIGNATURE"},
    {120u << 10, "QOR-SECOND-TEST-PATTERN"},  {500u << 10, "QOR-SECOND-TEST-PATTERN"},
    {2u << 20, "QOR-TEST-PATTERN-SIGNATURE"},
};
const char kHashSample[] = "QorScan hash signature sample\n";

// What the filter library keeps of the service's registration.
std::atomic<QORFLT_SCAN_REQUEST_CALLBACK> g_scan_request{nullptr};
std::atomic<void*> g_scanner_context{nullptr};

QORFLT_STATUS QORFLT_CALL QueryDriver(uint8_t* loaded, uint8_t* cache_available) {
    *loaded = 1;
    *cache_available = 1;
    return QORFLT_OK;
}
QORFLT_STATUS QORFLT_CALL SetOpt(uint64_t option, uint64_t value) {
    if (option == QORFLT_CB_SCAN_REQUEST) {
        g_scan_request =
            reinterpret_cast<QORFLT_SCAN_REQUEST_CALLBACK>(static_cast<uintptr_t>(value));
    }
    return QORFLT_OK;
}
QORFLT_STATUS QORFLT_CALL SetOptVarlen(uint64_t, uint32_t, const wchar_t*) { return QORFLT_OK; }
QORFLT_STATUS QORFLT_CALL StartScanner(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                       void* context) {
    g_scanner_context = context;
    return QORFLT_OK;
}
QORFLT_STATUS QORFLT_CALL StopOk() { return QORFLT_OK; }

struct BenchFile {
    std::wstring path;
    HANDLE handle;
    bool infected;
};

std::wstring FullPath(const std::wstring& relative) {
    wchar_t full[MAX_PATH];
    DWORD length = GetFullPathNameW(relative.c_str(), MAX_PATH, full, nullptr);
    return std::wstring(full, length);
}

// Writes the file and opens it as the driver does for a scan; the handle is null on failure.
BenchFile MakeFile(int number, const std::string& content, bool infected) {
    BenchFile file{FullPath(std::wstring(kFolder) + L"\\f" + std::to_wstring(number) + L".bin"),
                   nullptr, infected};
    HANDLE writer = CreateFileW(file.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writer == INVALID_HANDLE_VALUE) return file;
    DWORD written = 0;
    bool ok =
        WriteFile(writer, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
        written == content.size();
    CloseHandle(writer);
    if (!ok) return file;
    HANDLE reader = CreateFileW(file.path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reader != INVALID_HANDLE_VALUE) file.handle = reader;
    return file;
}

std::string Filler(DWORD size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// The clean files, then the infected ones; false when one could not be made.
bool MakeFiles(std::vector<BenchFile>* files) {
    CreateDirectoryW(kFolder, nullptr);
    int number = 0;
    for (int cycle = 0; cycle < kCleanCycles; ++cycle) {
        for (DWORD size : kCleanSizes) {
            files->push_back(MakeFile(number, Filler(size, number + 1u), false));
            ++number;
        }
    }
    for (const InfectedFile& infected : kInfected) {
        std::string content = Filler(infected.size, number + 1u);
        std::memcpy(&content[content.size() / 3], infected.pattern, std::strlen(infected.pattern));
        files->push_back(MakeFile(number++, content, true));
    }
    files->push_back(MakeFile(number, kHashSample, true));
    return std::all_of(files->begin(), files->end(),
                       [](const BenchFile& file) { return file.handle != nullptr; });
}

void RemoveFiles(const std::vector<BenchFile>& files) {
    for (const BenchFile& file : files) {
        if (file.handle) CloseHandle(file.handle);
        DeleteFileW(file.path.c_str());
    }
    RemoveDirectoryW(kFolder);
}

// One scanner thread's access: true when its result is the one expected for the file.
using Access = bool (*)(uint32_t thread_index, uint32_t pass_on, const BenchFile& file);

std::vector<SCAN_INSTANCE> g_engine_alone(kScannerThreads);

bool ThroughCallback(uint32_t thread_index, uint32_t pass_on, const BenchFile& file) {
    void* cell = file.handle;
    int32_t verdict = g_scan_request.load()(thread_index, pass_on, file.path.c_str(), &cell, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, g_scanner_context.load());
    // An infected file is recorded on its first scan and blocked by the list from then on.
    return verdict == (file.infected ? VERDICT_BLOCKED : VERDICT_CLEAN);
}

bool EngineAlone(uint32_t thread_index, uint32_t pass_on, const BenchFile& file) {
    uint32_t status = 0;
    uint32_t extra = 0;
    const wchar_t* threat = nullptr;
    SCAN_RESULT result = ScanEngine().ScanObjectByHandle(g_engine_alone[thread_index], file.handle,
                                                         file.path.c_str(), SCAN_MODE_NORMAL,
                                                         &status, &extra, &threat, pass_on);
    bool found = status == SCAN_STATUS_PATTERN_MATCH || status == SCAN_STATUS_HASH_MATCH;
    return result == SCAN_OK && found == file.infected;
}

struct Side {
    double seconds = 0;
    size_t accesses = 0;
    std::vector<double> microseconds;  // one per access
    long wrong = 0;
};

// kPassesPerRound passes over the files; the scanner threads take the next access from one
// queue, as the library's threads do. The clock runs from when every thread is ready until the
// last one has finished, so thread start-up is not counted.
void RunRound(Access access, const std::vector<BenchFile>& files, Side* side) {
    const size_t total = files.size() * kPassesPerRound;
    std::atomic<size_t> next{0};
    std::atomic<long> wrong{0};
    std::atomic<int> ready{0};
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    std::vector<std::vector<double>> times(kScannerThreads);
    std::vector<Clock::time_point> finished(kScannerThreads);
    std::vector<std::thread> threads;
    for (int index = 0; index < kScannerThreads; ++index) {
        threads.emplace_back([&, index] {
            ++ready;
            gate.wait();
            for (size_t job = next++; job < total; job = next++) {
                Clock::time_point began = Clock::now();
                bool right = access(index, static_cast<uint32_t>(job), files[job % files.size()]);
                std::chrono::duration<double, std::micro> took = Clock::now() - began;
                times[index].push_back(took.count());
                if (!right) ++wrong;
            }
            finished[index] = Clock::now();
        });
    }
    while (ready < kScannerThreads) Sleep(0);
    Clock::time_point start = Clock::now();
    go.set_value();
    for (std::thread& thread : threads) thread.join();
    std::chrono::duration<double> elapsed =
        *std::max_element(finished.begin(), finished.end()) - start;
    side->seconds += elapsed.count();
    side->accesses += total;
    for (const std::vector<double>& thread_times : times)
        side->microseconds.insert(side->microseconds.end(), thread_times.begin(),
                                  thread_times.end());
    side->wrong += wrong;
}

double Percentile(std::vector<double> values, int percent) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

bool StartEngineAlone() {
    const ScanEngineFunctions& engine = ScanEngine();
    if (engine.Initialize(L"./", L"bench") != SCAN_OK) return false;
    for (SCAN_INSTANCE& instance : g_engine_alone) {
        // The same work as the service's instances: hash signatures on.
        if (engine.CreateInstance(&instance) != SCAN_OK ||
            engine.SetIntOption(instance, SCAN_OPT_HASH_SIGNATURES, 1) != SCAN_OK)
            return false;
    }
    return true;
}

void StopEngineAlone() {
    for (SCAN_INSTANCE instance : g_engine_alone) {
        if (instance) ScanEngine().DestroyInstance(instance);
    }
    ScanEngine().Uninitialize();
}

}  // namespace

int main() {
    std::vector<BenchFile> files;
    if (!MakeFiles(&files)) {
        std::fprintf(stderr, "bench_service_onaccess: cannot make the files\n");
        RemoveFiles(files);
        return 1;
    }

    QorFltFunctions library = {};
    library.FlQueryDriver = &QueryDriver;
    library.FlSetOpt = &SetOpt;
    library.FlSetOptVarlen = &SetOptVarlen;
    library.FlStartScanner2 = &StartScanner;
    library.FlStopScanner = &StopOk;
    library.FlStopDriver = &StopOk;
    SetQorFltFunctionsForTesting(&library);
    BlackListManager list;
    list.InitializeLock();
    MiniDriverInterface connection;
    connection.SetBlackList(&list);
    int32_t started = connection.Start();
    bool engine_started = StartEngineAlone();
    if (started != 0 || !g_scan_request.load() || !engine_started) {
        std::fprintf(stderr, "bench_service_onaccess: start failed (service %d, engine %d)\n",
                     started, engine_started);
        connection.Stop();
        StopEngineAlone();
        RemoveFiles(files);
        return 1;
    }

    // The first round of each side only warms the file cache and records the infected files.
    Side service, engine;
    RunRound(&EngineAlone, files, &engine);
    RunRound(&ThroughCallback, files, &service);
    service = Side();
    engine = Side();
    const struct {
        Access access;
        Side* side;
    } sides[] = {{&EngineAlone, &engine}, {&ThroughCallback, &service}};
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            RunRound(sides[(round + turn) % 2].access, files, sides[(round + turn) % 2].side);
        }
    }

    connection.Stop();
    SetQorFltFunctionsForTesting(nullptr);
    StopEngineAlone();
    RemoveFiles(files);
    if (service.wrong || engine.wrong) {
        std::fprintf(stderr, "bench_service_onaccess: %ld wrong verdicts, %ld wrong scans\n",
                     service.wrong, engine.wrong);
        return 1;
    }

    qor_bench::Report("service_onaccess_5_threads", service.accesses / service.seconds,
                      engine.accesses / engine.seconds, "accesses/s", ">= 0.9 of the engine alone");
    qor_bench::Report("service_onaccess_p50_per_access", Percentile(service.microseconds, 50),
                      Percentile(engine.microseconds, 50), "us", "info: ratio to the engine alone");
    qor_bench::Report("service_onaccess_p99_per_access", Percentile(service.microseconds, 99),
                      Percentile(engine.microseconds, 99), "us", "info: ratio to the engine alone");
    return 0;
}
