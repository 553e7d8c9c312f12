// On-access throughput: verdicts per second for five parallel accessors through the real
// stand-ins, against the simulated driver answering the same accesses without the service; the
// longest wait of one access while a scanner-stop replaces the engines, against the longest
// wait with nothing replaced; how long, and how many, accesses pass without a scanner while a
// scanner-stop restarts it; accesses to an excluded folder against the driver handing the same
// accesses to a callback that answers at once; and the verdict decision alone against a bare map
// lookup of the same keys.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "instant_scan_engine.h"
#include "black_list_manager.h"
#include "driver_callbacks.h"
#include "fltsim_client.h"
#include "mini_driver_interface.h"
#include "on_access_settings.h"
#include "qorflt_loader.h"
#include "scan_engine_loader.h"
#include "scanner_engine.h"
#include "scan_verdicts.h"
#include "verdict_policy.h"

namespace {

const int kAccessors = 5;
const int kFilesPerAccessor = 100;
const int kRounds = 3;
const char kFolder[] = "bench_onaccess";

std::wstring FullPath(const std::wstring& relative) {
    wchar_t full[MAX_PATH];
    DWORD length = GetFullPathNameW(relative.c_str(), MAX_PATH, full, nullptr);
    return std::wstring(full, length);
}

// Small clean files, a fresh set per round so that no verdict comes from the driver's cache.
std::vector<std::wstring> MakeFiles(int round, int count = kAccessors * kFilesPerAccessor) {
    std::vector<std::wstring> files;
    for (int i = 0; i < count; ++i) {
        std::wstring path = FullPath(L"bench_onaccess\\r" + std::to_wstring(round) + L"_" +
                                     std::to_wstring(i) + L".txt");
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        std::string content(512, static_cast<char>('a' + i % 26));
        DWORD written = 0;
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        CloseHandle(file);
        files.push_back(path);
    }
    return files;
}

// The control pipe can be between two instances under load; the client then finds no pipe.
int ReportWithRetry(qor_fltsim::FltSimClient* client, const std::wstring& path,
                    const std::wstring& process, qor_fltsim::AccessResult* result) {
    int code = qor_fltsim::kClientNoDriver;
    for (int attempt = 0; attempt < 50 && code == qor_fltsim::kClientNoDriver; ++attempt) {
        if (attempt) Sleep(2);
        code = client->ReportAccess(path, 0, process, result);
    }
    return code;
}

// Accesses per second of kAccessors threads, each reporting its share of the files as process.
double AccessesPerSecond(const std::vector<std::wstring>& files, const std::wstring& process,
                         int* failures) {
    std::vector<int> failed(kAccessors, 0);
    std::vector<std::thread> accessors;
    double seconds = qor_bench::TimeRuns(1, [&] {
        for (int a = 0; a < kAccessors; ++a) {
            accessors.emplace_back([&, a] {
                qor_fltsim::FltSimClient client;
                for (int i = a; i < static_cast<int>(files.size()); i += kAccessors) {
                    qor_fltsim::AccessResult result;
                    int code = ReportWithRetry(&client, files[i], process, &result);
                    if (code != 0 || !result.allowed) {
                        if (!failed[a])
                            std::fprintf(stderr, "access failed: %d %s %s\n", code,
                                         client.LastError().c_str(), result.how.c_str());
                        ++failed[a];
                    }
                }
            });
        }
        for (std::thread& accessor : accessors) accessor.join();
    });
    for (int count : failed) *failures += count;
    return files.size() / seconds;
}

// The longest single access of kAccessors threads that access the files over and over while
// meanwhile() runs on this thread.
double LongestWaitMs(const std::vector<std::wstring>& files,
                     const std::function<void()>& meanwhile) {
    std::atomic<bool> done{false};
    std::vector<double> longest(kAccessors, 0.0);
    std::vector<std::thread> accessors;
    for (int a = 0; a < kAccessors; ++a) {
        accessors.emplace_back([&, a] {
            qor_fltsim::FltSimClient client;
            for (size_t i = a; !done; i = (i + kAccessors) % files.size()) {
                qor_fltsim::AccessResult result;
                double seconds = qor_bench::TimeRuns(
                    1, [&] { ReportWithRetry(&client, files[i], L"", &result); });
                longest[a] = std::max(longest[a], seconds * 1000);
            }
        });
    }
    meanwhile();
    done = true;
    for (std::thread& accessor : accessors) accessor.join();
    return *std::max_element(longest.begin(), longest.end());
}

void BenchRestartWaits() {
    double restart_seconds = 0;
    double during_restart = LongestWaitMs(MakeFiles(100), [&] {
        Sleep(500);
        restart_seconds = qor_bench::TimeRuns(1, [] {
            int32_t result = 0;
            if (qor_fltsim::FltSimClient().RaiseScannerStop(0, &result) != qor_fltsim::kClientOk)
                std::fprintf(stderr, "scanner-stop was not delivered\n");
        });
        Sleep(500);
    });
    double steady = LongestWaitMs(
        MakeFiles(101), [&] { Sleep(1000 + static_cast<DWORD>(restart_seconds * 1000)); });
    qor_bench::Report("onaccess_longest_wait_during_restart", during_restart, steady, "ms",
                      "goal: under 50 ms while the engines are replaced");
}

// The engine's database beside the program, moved away while it lives: no engine can be made.
class DatabaseAway {
public:
    DatabaseAway() {
        wchar_t program[MAX_PATH];
        const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
        std::wstring folder(program, length);
        folder.resize(folder.find_last_of(L'\\') + 1);
        m_database = folder + L"qorscan.db";
        m_away = folder + L"qorscan.db.away";
        if (!MoveFileExW(m_database.c_str(), m_away.c_str(), MOVEFILE_REPLACE_EXISTING))
            std::fprintf(stderr, "the engine database could not be moved away\n");
    }
    ~DatabaseAway() {
        if (!MoveFileExW(m_away.c_str(), m_database.c_str(), MOVEFILE_REPLACE_EXISTING))
            std::fprintf(stderr, "the engine database could not be put back\n");
    }
    DatabaseAway(const DatabaseAway&) = delete;
    DatabaseAway& operator=(const DatabaseAway&) = delete;

private:
    std::wstring m_database;
    std::wstring m_away;
};

// Accesses answered "no-scanner" while kRestarts scanner-stops (flags 0 and 1 in turn) restart
// the scanner under kAccessors accessors: per restart, the time from the start of the first such
// access to the end of the last, and their number. The rows' names end in `suffix`.
void BenchNoScannerWindow(const std::string& suffix) {
    const int kRestarts = 10;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point origin = Clock::now();
    auto now = [&] { return std::chrono::duration<double>(Clock::now() - origin).count(); };
    struct Span {
        double start, end;
    };
    std::vector<std::wstring> files = MakeFiles(102);
    std::mutex lock;
    std::vector<Span> passed, answered, restarts;
    std::atomic<bool> done{false};
    std::vector<std::thread> accessors;
    for (int a = 0; a < kAccessors; ++a) {
        accessors.emplace_back([&, a] {
            qor_fltsim::FltSimClient client;
            for (size_t i = a; !done; i = (i + kAccessors) % files.size()) {
                qor_fltsim::AccessResult result;
                double start = now();
                int code = ReportWithRetry(&client, files[i], L"", &result);
                std::lock_guard<std::mutex> hold(lock);
                answered.push_back({start, now()});
                if (code == qor_fltsim::kClientOk && result.how == "no-scanner")
                    passed.push_back({start, now()});
            }
        });
    }
    for (int r = 0; r < kRestarts; ++r) {
        Sleep(300);
        double start = now();
        int32_t result = 0;
        if (qor_fltsim::FltSimClient().RaiseScannerStop(r % 2, &result) != qor_fltsim::kClientOk)
            std::fprintf(stderr, "scanner-stop was not delivered\n");
        restarts.push_back({start, now()});
    }
    Sleep(300);
    done = true;
    for (std::thread& accessor : accessors) accessor.join();

    double longest_ms = 0, restart_ms = 0, answered_in_restarts = 0;
    int most_passed = 0;
    for (const Span& restart : restarts) {
        auto inside = [&](const Span& access) {
            return access.end >= restart.start && access.start <= restart.end;
        };
        double first = restart.end, last = restart.start;
        int count = 0;
        for (const Span& access : passed) {
            if (!inside(access)) continue;
            first = std::min(first, access.start);
            last = std::max(last, access.end);
            ++count;
        }
        if (count) longest_ms = std::max(longest_ms, (last - first) * 1000);
        most_passed = std::max(most_passed, count);
        restart_ms += (restart.end - restart.start) * 1000 / kRestarts;
        for (const Span& access : answered) answered_in_restarts += inside(access);
    }
    qor_bench::Report(("onaccess_no_scanner_window_longest" + suffix).c_str(), longest_ms,
                      restart_ms, "ms",
                      "info: ratio to the mean scanner-stop (the window stays, performance.md)");
    qor_bench::Report(("onaccess_no_scanner_accesses_most_in_one_restart" + suffix).c_str(),
                      most_passed, answered_in_restarts / kRestarts, "accesses",
                      "info: ratio to the mean accesses answered during one restart");
}

void RemoveFolder() {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("bench_onaccess\\*", &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            DeleteFileA((std::string("bench_onaccess\\") + found.cFileName).c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(kFolder);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool SameIgnoringCase(const wchar_t* a, const wchar_t* b, size_t length) {
    return CompareStringOrdinal(a, static_cast<int>(length), b, static_cast<int>(length), TRUE) ==
           CSTR_EQUAL;
}

// Accesses per second to files of an excluded folder, by a program that is not trusted: the
// library hands each to the service, which answers it without a scan.
double ExcludedAccessesPerSecond(const std::vector<std::wstring>& files, int* failures) {
    auto excluded = std::make_shared<ScanExclusions>(&SameIgnoringCase);
    std::vector<RefusedExclusion> refused;
    if (!excluded->Add(EXCLUDED_FOLDER, FullPath(L"bench_onaccess"), &refused)) {
        std::fprintf(stderr, "the benchmark's folder was refused as an exclusion\n");
        ++*failures;
    }
    std::shared_ptr<const ScanExclusions> before = OnAccessExclusions();
    SetOnAccessExclusions(excluded);
    double rate = AccessesPerSecond(files, L"", failures);
    SetOnAccessExclusions(before);
    return rate;
}

// Answers at once in place of the service's scan-request callback.
int32_t QORFLT_CALL AnswerWithoutService(uint32_t, uint32_t, const wchar_t*, void**, QORFLT_ARG,
                                         QORFLT_ARG, QORFLT_ARG, QORFLT_ARG, uint32_t, QORFLT_ARG,
                                         QORFLT_ARG, QORFLT_ARG, QORFLT_ARG, void*) {
    return QORFLT_VERDICT_CLEAN;
}

void RegisterScanRequest(QORFLT_SCAN_REQUEST_CALLBACK callback) {
    QorFlt().FlSetOpt(QORFLT_CB_SCAN_REQUEST, reinterpret_cast<uintptr_t>(callback));
}

// Accesses per second when the library hands each access to AnswerWithoutService: the work
// the driver and the library do for any access the service sees, an excluded one too (opening
// the file, the hand-off to a scanner thread and back), without the service. A trusted image's
// access, answered before the file is opened, would leave that work out of the baseline.
double WithoutServiceAccessesPerSecond(const std::vector<std::wstring>& files, int* failures) {
    RegisterScanRequest(&AnswerWithoutService);
    double rate = AccessesPerSecond(files, L"", failures);
    RegisterScanRequest(&DriverCallbacks::OnScanRequest);
    return rate;
}

void BenchAccesses() {
    SetEnvironmentVariableW(L"QORFLT_SIM_PIPE", L"\\\\.\\pipe\\QorFltSim-bench-onaccess");
    CreateDirectoryA(kFolder, nullptr);
    BlackListManager list;
    list.InitializeLock();
    MiniDriverInterface connection;
    connection.SetBlackList(&list);
    int32_t started = connection.Start();
    if (started != 0) {
        std::fprintf(stderr, "filter connection did not start: %d\n", started);
        return;
    }
    // The service's own image is trusted: its accesses are answered without a scan request.
    std::wstring trusted = FullPath(L"ResidentScanSvc.exe");
    std::vector<double> scanned, answered;
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::wstring> files = MakeFiles(round);
        answered.push_back(AccessesPerSecond(files, trusted, &failures));
        scanned.push_back(AccessesPerSecond(files, L"", &failures));
    }
    // The two sides take turns in short rounds (order ABBA), so that both see the same load,
    // each on fresh files, so that no answer comes from the driver's cache.
    const int kTurns = 12;
    const int kTurnFiles = kAccessors * 20;
    double excluded_seconds = 0, without_service_seconds = 0;
    for (int turn = 0; turn < kTurns; ++turn) {
        std::vector<std::wstring> files = MakeFiles(kRounds + turn, 2 * kTurnFiles);
        std::vector<std::wstring> first(files.begin(), files.begin() + kTurnFiles);
        std::vector<std::wstring> second(files.begin() + kTurnFiles, files.end());
        auto excluded_turn = [&](const std::vector<std::wstring>& some) {
            excluded_seconds += some.size() / ExcludedAccessesPerSecond(some, &failures);
        };
        auto without_service_turn = [&](const std::vector<std::wstring>& some) {
            without_service_seconds +=
                some.size() / WithoutServiceAccessesPerSecond(some, &failures);
        };
        if (turn % 4 == 0 || turn % 4 == 3) {
            excluded_turn(first);
            without_service_turn(second);
        } else {
            without_service_turn(first);
            excluded_turn(second);
        }
    }
    BenchRestartWaits();
    BenchNoScannerWindow("");
    {
        // Restarts that cannot make engines still start the scanner at once.
        DatabaseAway away;
        BenchNoScannerWindow("_without_engines");
    }
    connection.Stop();
    RemoveFolder();
    if (failures) std::fprintf(stderr, "%d accesses failed or were denied\n", failures);
    qor_bench::Report("onaccess_verdicts_5_accessors", Median(scanned), Median(answered),
                      "verdicts/s", "ratio to the driver answering without the service");
    const double turn_accesses = static_cast<double>(kTurns) * kTurnFiles;
    qor_bench::Report("onaccess_excluded_5_accessors", turn_accesses / excluded_seconds,
                      turn_accesses / without_service_seconds, "verdicts/s",
                      ">= 0.91 of the driver answering without the service (at most 1.1x its "
                      "time)");
}

void BenchDecision() {
    const int kEntries = 3001;
    const int kPasses = 200;
    BlackListManager list;
    list.InitializeLock();
    std::map<std::string, int> bare;
    std::vector<std::wstring> wide_keys;
    std::vector<std::string> keys;
    for (int i = 0; i < kEntries; ++i) {
        char path[96];
        std::snprintf(path, sizeof path, "C:\\Users\\Public\\Documents\\Downloads\\file_%05d.exe",
                      i * 7919 % 100000);
        keys.push_back(path);
        wide_keys.push_back(std::wstring(keys.back().begin(), keys.back().end()));
        list.AddEntry(path, "Bench.Threat");
        bare[path] = 1;
    }

    ScanEngineFunctions instant = qor_bench::InstantScanEngine();
    SetScanEngineFunctionsForTesting(&instant);
    ScannerEngine engine;
    engine.Initialize(false);

    long blocked = 0;
    double decide = qor_bench::TimeRuns(kPasses, [&] {
        for (const std::wstring& key : wide_keys) {
            HANDLE cell = reinterpret_cast<HANDLE>(0x40);
            const ScanOutcome outcome = engine.ScanHandle(&cell, key.c_str(), 0, false);
            blocked += VerdictPolicy::Decide(&list, key.c_str(), outcome, FailedScanAnswer::DENY)
                           .verdict == VERDICT_BLOCKED;
        }
    });
    long found = 0;
    double lookup = qor_bench::TimeRuns(kPasses, [&] {
        for (const std::string& key : keys) found += bare.find(key) != bare.end();
    });
    SetScanEngineFunctionsForTesting(nullptr);
    if (blocked != found) std::fprintf(stderr, "decision blocked %ld of %ld\n", blocked, found);

    double calls = static_cast<double>(kPasses) * kEntries;
    qor_bench::Report("onaccess_decision_3001_entries", decide / calls * 1e9, lookup / calls * 1e9,
                      "ns", "ratio to a bare std::map lookup");
}

}  // namespace

int main() {
    BenchAccesses();
    BenchDecision();
    return 0;
}
