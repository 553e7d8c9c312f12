// On-access throughput: verdicts per second for five parallel accessors through the real
// stand-ins, against the driver handing the same accesses to a callback that answers at once,
// and the time the service's callback takes of one such access; the longest wait of an access
// the service answered while a scanner-stop replaces the engines, against the longest wait with
// nothing replaced, and the accesses the library passed without a scanner meanwhile; how long,
// and how many, accesses pass without a scanner while a scanner-stop restarts it; accesses to an
// excluded folder against the same callback that answers at once; and the verdict decision alone
// against a bare map lookup of the same keys. Paired sides take turns in order ABBA.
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
#include "blacklist/black_list_manager.h"
#include "filter/driver_callbacks.h"
#include "fltsim_client.h"
#include "filter/mini_driver_interface.h"
#include "filter/on_access_settings.h"
#include "filter/qorflt_loader.h"
#include "engine/scan_engine_loader.h"
#include "engine/scanner_engine.h"
#include "common/scan_verdicts.h"
#include "engine/verdict_policy.h"

namespace {

const int kAccessors = 5;
const int kFilesPerAccessor = 100;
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

// Accesses per second of kAccessors threads, each reporting its share of the files as process;
// adds the time of each access to *access_seconds when given.
double AccessesPerSecond(const std::vector<std::wstring>& files, const std::wstring& process,
                         int* failures, double* access_seconds = nullptr) {
    std::vector<int> failed(kAccessors, 0);
    std::vector<double> spent(kAccessors, 0.0);
    std::vector<std::thread> accessors;
    double seconds = qor_bench::TimeRuns(1, [&] {
        for (int a = 0; a < kAccessors; ++a) {
            accessors.emplace_back([&, a] {
                qor_fltsim::FltSimClient client;
                for (int i = a; i < static_cast<int>(files.size()); i += kAccessors) {
                    qor_fltsim::AccessResult result;
                    int code = 0;
                    spent[a] += qor_bench::TimeRuns(
                        1, [&] { code = ReportWithRetry(&client, files[i], process, &result); });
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
    for (double time : spent)
        if (access_seconds) *access_seconds += time;
    return files.size() / seconds;
}

// What kAccessors threads saw while they accessed the files over and over.
struct AccessSpan {
    double longest_answered_ms = 0;  // the longest access the service answered
    int answered = 0;
    int no_scanner = 0;  // passed by the library without a scanner ("how: no-scanner")
    int unanswered = 0;
};

// The accessors' span while meanwhile() runs on this thread.
AccessSpan AccessWhile(const std::vector<std::wstring>& files,
                       const std::function<void()>& meanwhile) {
    std::atomic<bool> done{false};
    std::vector<AccessSpan> spans(kAccessors);
    std::vector<std::thread> accessors;
    for (int a = 0; a < kAccessors; ++a) {
        accessors.emplace_back([&, a] {
            qor_fltsim::FltSimClient client;
            AccessSpan& span = spans[a];
            for (size_t i = a; !done; i = (i + kAccessors) % files.size()) {
                qor_fltsim::AccessResult result;
                int code = 0;
                double seconds = qor_bench::TimeRuns(
                    1, [&] { code = ReportWithRetry(&client, files[i], L"", &result); });
                if (code != qor_fltsim::kClientOk) {
                    ++span.unanswered;
                } else if (result.how == "no-scanner") {
                    ++span.no_scanner;
                } else {
                    ++span.answered;
                    span.longest_answered_ms = std::max(span.longest_answered_ms, seconds * 1000);
                }
            }
        });
    }
    meanwhile();
    done = true;
    for (std::thread& accessor : accessors) accessor.join();
    AccessSpan all;
    for (const AccessSpan& span : spans) {
        all.longest_answered_ms = std::max(all.longest_answered_ms, span.longest_answered_ms);
        all.answered += span.answered;
        all.no_scanner += span.no_scanner;
        all.unanswered += span.unanswered;
    }
    return all;
}

void BenchRestartWaits() {
    const DWORD kSettle = 500;
    double restart_seconds = 0;
    auto during_restart = [&](int round) {
        return AccessWhile(MakeFiles(round), [&] {
            Sleep(kSettle);
            restart_seconds = qor_bench::TimeRuns(1, [] {
                int32_t result = 0;
                if (qor_fltsim::FltSimClient().RaiseScannerStop(0, &result) !=
                    qor_fltsim::kClientOk)
                    std::fprintf(stderr, "scanner-stop was not delivered\n");
            });
            Sleep(kSettle);
        });
    };
    auto steady = [&](int round) {
        return AccessWhile(MakeFiles(round), [&] {
            Sleep(2 * kSettle + static_cast<DWORD>(restart_seconds * 1000));
        });
    };
    // ABBA; the steady phases last as long as the restart before them.
    std::vector<AccessSpan> restarts, steadies;
    restarts.push_back(during_restart(100));
    steadies.push_back(steady(101));
    steadies.push_back(steady(102));
    restarts.push_back(during_restart(103));
    auto longest = [](const std::vector<AccessSpan>& spans) {
        return std::max(spans[0].longest_answered_ms, spans[1].longest_answered_ms);
    };
    int unanswered = 0, no_scanner = 0, answered = 0, steady_no_scanner = 0;
    for (const AccessSpan& span : restarts) {
        unanswered += span.unanswered;
        no_scanner += span.no_scanner;
        answered += span.answered;
    }
    for (const AccessSpan& span : steadies) {
        unanswered += span.unanswered;
        steady_no_scanner += span.no_scanner;
    }
    if (unanswered || steady_no_scanner)
        std::fprintf(stderr, "%d accesses unanswered, %d passed without a scanner with no stop\n",
                     unanswered, steady_no_scanner);
    qor_bench::Report("onaccess_longest_wait_during_restart", longest(restarts), longest(steadies),
                      "ms", "goal: under 50 ms while the engines are replaced (service's answers)");
    qor_bench::Report("onaccess_no_scanner_passes_per_restart", no_scanner / 2.0,
                      (no_scanner + answered) / 2.0, "accesses",
                      "info: ratio to all accesses answered during one restart phase");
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

// The time spent in the service's callback, summed over its calls.
std::atomic<long long> g_service_ticks{0};
std::atomic<long> g_service_calls{0};

int32_t QORFLT_CALL TimedService(uint32_t thread_index, uint32_t pass_on, const wchar_t* path,
                                 void** handle_cell, QORFLT_ARG a4, QORFLT_ARG a5, QORFLT_ARG a6,
                                 QORFLT_ARG a7, uint32_t request_flags, QORFLT_ARG a9,
                                 QORFLT_ARG a10, QORFLT_ARG a11, QORFLT_ARG a12, void* context) {
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    const int32_t verdict =
        DriverCallbacks::OnScanRequest(thread_index, pass_on, path, handle_cell, a4, a5, a6, a7,
                                       request_flags, a9, a10, a11, a12, context);
    QueryPerformanceCounter(&end);
    g_service_ticks += end.QuadPart - start.QuadPart;
    ++g_service_calls;
    return verdict;
}

void RegisterScanRequest(QORFLT_SCAN_REQUEST_CALLBACK callback) {
    QorFlt().FlSetOpt(QORFLT_CB_SCAN_REQUEST, reinterpret_cast<uintptr_t>(callback));
}

// Accesses per second with callback registered in place of the service's. With
// AnswerWithoutService it is the work the driver and the library do for any access they hand to
// the service (opening the file, the hand-off to a scanner thread and back), without the
// service; a trusted image's access, answered before the file is opened, would leave that out.
double AccessesPerSecondWith(QORFLT_SCAN_REQUEST_CALLBACK callback,
                             const std::vector<std::wstring>& files, int* failures,
                             double* access_seconds = nullptr) {
    RegisterScanRequest(callback);
    double rate = AccessesPerSecond(files, L"", failures, access_seconds);
    RegisterScanRequest(&DriverCallbacks::OnScanRequest);
    return rate;
}

using Side = std::function<double(const std::vector<std::wstring>&)>;

// The seconds of each side over `turns` turns of `turn_files` accesses each. The sides take
// turns in order ABBA, so that both see the same load, each on fresh files, so that no answer
// comes from the driver's cache.
std::pair<double, double> TakeTurns(int first_round, int turns, int turn_files, const Side& a,
                                    const Side& b) {
    double a_seconds = 0, b_seconds = 0;
    for (int turn = 0; turn < turns; ++turn) {
        std::vector<std::wstring> files = MakeFiles(first_round + turn, 2 * turn_files);
        std::vector<std::wstring> first(files.begin(), files.begin() + turn_files);
        std::vector<std::wstring> second(files.begin() + turn_files, files.end());
        if (turn % 4 == 0 || turn % 4 == 3) {
            a_seconds += first.size() / a(first);
            b_seconds += second.size() / b(second);
        } else {
            b_seconds += first.size() / b(first);
            a_seconds += second.size() / a(second);
        }
    }
    return {a_seconds, b_seconds};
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
    const int kTurns = 12;
    const int kTurnFiles = kAccessors * 20;
    int failures = 0;
    auto without_service = [&](const std::vector<std::wstring>& files) {
        return AccessesPerSecondWith(&AnswerWithoutService, files, &failures);
    };
    double scanned_access_seconds = 0;
    const std::pair<double, double> verdicts = TakeTurns(
        200, kTurns, kTurnFiles,
        [&](const std::vector<std::wstring>& files) {
            return AccessesPerSecondWith(&TimedService, files, &failures, &scanned_access_seconds);
        },
        without_service);
    const std::pair<double, double> excluded = TakeTurns(
        300, kTurns, kTurnFiles,
        [&](const std::vector<std::wstring>& files) {
            return ExcludedAccessesPerSecond(files, &failures);
        },
        without_service);
    BenchRestartWaits();
    BenchNoScannerWindow("");
    {
        // Restarts that cannot make engines still start the scanner at once. A restart keeps
        // the engines it has, so they are released first by a stop that keeps the scanner down.
        DatabaseAway away;
        int32_t released = 0;
        if (qor_fltsim::FltSimClient().RaiseScannerStop(2, &released) != qor_fltsim::kClientOk)
            std::fprintf(stderr, "scanner-stop was not delivered\n");
        BenchNoScannerWindow("_without_engines");
    }
    connection.Stop();
    RemoveFolder();
    if (failures) std::fprintf(stderr, "%d accesses failed or were denied\n", failures);
    const double turn_accesses = static_cast<double>(kTurns) * kTurnFiles;
    qor_bench::Report("onaccess_verdicts_5_accessors", turn_accesses / verdicts.first,
                      turn_accesses / verdicts.second, "verdicts/s",
                      "info: ratio to the driver handing each access to a callback that answers "
                      "at once");
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const long calls = std::max(1L, g_service_calls.load());
    qor_bench::Report("onaccess_service_time_per_access",
                      1e6 * g_service_ticks / static_cast<double>(frequency.QuadPart) / calls,
                      1e6 * scanned_access_seconds / turn_accesses, "us",
                      "info: the service's callback (scan included) against the whole access");
    qor_bench::Report("onaccess_excluded_5_accessors", turn_accesses / excluded.first,
                      turn_accesses / excluded.second, "verdicts/s",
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
    auto decide_pass = [&] {
        for (const std::wstring& key : wide_keys) {
            HANDLE cell = reinterpret_cast<HANDLE>(0x40);
            const ScanOutcome outcome = engine.ScanHandle(&cell, key.c_str(), 0, false);
            blocked += VerdictPolicy::Decide(&list, key.c_str(), outcome, FailedScanAnswer::DENY)
                           .verdict == VERDICT_BLOCKED;
        }
    };
    long found = 0;
    auto lookup_pass = [&] {
        for (const std::string& key : keys) found += bare.find(key) != bare.end();
    };
    // One pass of each side at a time, in order ABBA.
    double decide = 0, lookup = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        if (pass % 4 == 0 || pass % 4 == 3) {
            decide += qor_bench::TimeRuns(1, decide_pass);
            lookup += qor_bench::TimeRuns(1, lookup_pass);
        } else {
            lookup += qor_bench::TimeRuns(1, lookup_pass);
            decide += qor_bench::TimeRuns(1, decide_pass);
        }
    }
    SetScanEngineFunctionsForTesting(nullptr);
    if (blocked != found) std::fprintf(stderr, "decision blocked %ld of %ld\n", blocked, found);

    double calls = static_cast<double>(kPasses) * kEntries;
    qor_bench::Report("onaccess_decision_3001_entries", decide / calls * 1e9, lookup / calls * 1e9,
                      "ns", "ratio to a bare std::map lookup");
}

}  // namespace

// With the argument "decision", only the decision row, which needs neither driver nor engine.
int main(int argc, char** argv) {
    const bool decision_only = argc > 1 && std::string(argv[1]) == "decision";
    if (!decision_only) BenchAccesses();
    BenchDecision();
    return 0;
}
