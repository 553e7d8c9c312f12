// What a user feels while the suite lists a full black list: how long a scan decision waits, for
// five scanner threads deciding at a steady pace while one client lists the full list (3001
// entries) over the command pipe in a loop, and while a writer also changes the list (so that a
// change meets a list request's share of the entries and copies them), against the same
// decisions on an idle list. The phases take turns (idle, listing, listing and changing, and
// back), so that all see the same load.
//
// The engine answers at once, so a decision is the service's own step: path conversion, the
// list's lock and the lookups. A decision that cannot start on time because the one before it
// still waits makes the accesses behind it wait too; their wait counts from when they were due,
// so a long hold of the lock shows in every access it delays, not in one sample only.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "instant_scan_engine.h"
#include "blacklist/black_list_manager.h"
#include "pipe/oasvc_client_pipe.h"
#include "pipe/oasvc_server_pipe.h"
#include "engine/scan_engine_loader.h"
#include "engine/scanner_engine.h"
#include "common/scan_verdicts.h"
#include "engine/verdict_policy.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kCommandPipe[] = "\\\\.\\pipe\\QorAVps";
const char kListRequest[] = "%@4";
const int kEntries = 3001;
const int kScannerThreads = 5;
// One access per scanner thread and period: 5000 decisions a second in all.
const auto kPeriod = std::chrono::microseconds(1000);
// Each phase lasts at least this long; a loaded one also at least kMinLists list round trips.
const auto kPhaseTime = std::chrono::milliseconds(1500);
const int kMinLists = 2;
// The writer changes the list this often, an administrator's pace many times over.
const DWORD kChangeEveryMs = 1;

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A full list of existing files, so the list text checks real files as it does in use.
class ListedFiles {
public:
    explicit ListedFiles(BlackListManager* list) {
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        m_folder =
            std::string(base) + "qor-bench-decision-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(m_folder.c_str(), nullptr);
        for (int i = 0; i < kEntries; ++i) {
            std::string file = m_folder + "\\listed-" + std::to_string(i) + ".exe";
            HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
            list->AddEntry(file.c_str(), "Bench.Threat.Name");
            m_files.push_back(file);
        }
    }
    ~ListedFiles() {
        for (const std::string& file : m_files) DeleteFileA(file.c_str());
        RemoveDirectoryA(m_folder.c_str());
    }
    ListedFiles(const ListedFiles&) = delete;
    ListedFiles& operator=(const ListedFiles&) = delete;

    // Every listed path but the writer's, each followed by one that is not listed, so half the
    // decisions block.
    std::vector<std::wstring> DecisionPaths() const {
        std::vector<std::wstring> paths;
        for (size_t i = 0; i + 1 < m_files.size(); ++i) {
            paths.push_back(Widen(m_files[i]));
            paths.push_back(Widen(m_folder + "\\clean-" + std::to_string(i) + ".exe"));
        }
        return paths;
    }
    // The one entry the writer releases and blocks again, which no decision asks about.
    const std::string& WritersPath() const { return m_files.back(); }

private:
    std::string m_folder;
    std::vector<std::string> m_files;
};

struct Waits {
    std::vector<double> microseconds;
    long wrong_verdicts = 0;
};

// One scanner thread: one access due every kPeriod; when the thread is free before the next one
// is due it sleeps, and the access counts as due when it wakes, so timer slack is not counted.
void DecideUntil(ScannerEngine* engine, BlackListManager* list,
                 const std::vector<std::wstring>& paths, size_t first,
                 const std::atomic<bool>& stop, Waits* waits) {
    Clock::time_point due = Clock::now();
    for (size_t i = first; !stop; i = (i + 1) % paths.size()) {
        Clock::time_point now = Clock::now();
        if (now < due) {
            auto early = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
            Sleep(static_cast<DWORD>(std::max<long long>(1, early.count())));
            due = Clock::now();
        }
        HANDLE cell = reinterpret_cast<HANDLE>(0x40);
        const wchar_t* path = paths[i].c_str();
        const int32_t verdict =
            VerdictPolicy::Decide(list, path, engine->ScanHandle(&cell, path, 0, false),
                                  FailedScanAnswer::DENY)
                .verdict;
        std::chrono::duration<double, std::micro> waited = Clock::now() - due;
        waits->microseconds.push_back(waited.count());
        int32_t expected = i % 2 == 0 ? VERDICT_BLOCKED : VERDICT_CLEAN;
        if (verdict != expected) ++waits->wrong_verdicts;
        due += kPeriod;
    }
}

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    size_t count = 0;
};

Percentiles Summarize(const std::vector<Waits>& threads) {
    std::vector<double> all;
    for (const Waits& waits : threads)
        all.insert(all.end(), waits.microseconds.begin(), waits.microseconds.end());
    Percentiles result;
    result.count = all.size();
    if (all.empty()) return result;
    std::sort(all.begin(), all.end());
    result.p50 = all[all.size() / 2];
    result.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    result.max = all.back();
    return result;
}

// The scanner threads decide until `keep_going` says no more; adds their waits to *phase_waits
// and the wrong verdicts to *wrong.
template <typename KeepGoing>
void MeasureDecisions(std::vector<ScannerEngine>& engines, BlackListManager* list,
                      const std::vector<std::wstring>& paths, KeepGoing keep_going, long* wrong,
                      std::vector<Waits>* phase_waits) {
    std::atomic<bool> stop{false};
    std::vector<Waits> waits(kScannerThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kScannerThreads; ++t) {
        waits[t].microseconds.reserve(20000);
        threads.emplace_back(DecideUntil, &engines[t], list, std::cref(paths),
                             paths.size() * t / kScannerThreads, std::cref(stop), &waits[t]);
    }
    Clock::time_point start = Clock::now();
    while (keep_going(Clock::now() - start)) Sleep(10);
    stop = true;
    for (std::thread& thread : threads) thread.join();
    for (Waits& thread_waits : waits) {
        *wrong += thread_waits.wrong_verdicts;
        phase_waits->push_back(std::move(thread_waits));
    }
}

// One client listing the full list over the command pipe, back to back, until stopped.
class Lister {
public:
    Lister() : m_thread([this] { Run(); }) {}
    ~Lister() { Stop(); }
    Lister(const Lister&) = delete;
    Lister& operator=(const Lister&) = delete;

    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    long Completed() const { return m_completed; }
    int Failure() const { return m_failure; }

private:
    void Run() {
        while (!m_stop) {
            char* reply = nullptr;
            uint32_t length = 0;
            int32_t result = OasvcClientPipe::Exchange(kCommandPipe, kListRequest,
                                                       sizeof kListRequest, &reply, &length);
            if (result != OASVC_CLIENT_OK) {
                m_failure = result;
                return;
            }
            delete[] reply;
            ++m_completed;
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<long> m_completed{0};
    std::atomic<int> m_failure{OASVC_CLIENT_OK};
    std::thread m_thread;
};

// Releases and blocks one entry again, in turn, every kChangeEveryMs, until stopped: the list's
// size stays, so no change overflows it.
class Writer {
public:
    Writer(BlackListManager* list, std::string path)
        : m_list(list), m_path(std::move(path)), m_thread([this] { Run(); }) {}
    ~Writer() { Stop(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    long Changes() const { return m_changes; }
    long Failures() const { return m_failures; }

private:
    void Run() {
        while (!m_stop) {
            int32_t result;
            {
                BlackListLock lock(m_list);
                result = m_list->LookupReleased(m_path.c_str()) != 0
                             ? m_list->ReleaseEntry(m_path.c_str())
                             : m_list->RemoveReleasedEntry(m_path.c_str(), true) - 1;
            }
            ++(result == 0 ? m_changes : m_failures);
            Sleep(kChangeEveryMs);
        }
    }

    BlackListManager* m_list;
    std::string m_path;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_changes{0};
    std::atomic<long> m_failures{0};
    std::thread m_thread;
};

void WaitForPipe(const char* pipe) {
    for (int i = 0; i < 1000 && !WaitNamedPipeA(pipe, 100); ++i) Sleep(10);
}

}  // namespace

int main() {
    BlackListManager list;
    list.InitializeLock();
    ListedFiles files(&list);
    std::vector<std::wstring> paths = files.DecisionPaths();

    ScanEngineFunctions instant = qor_bench::InstantScanEngine();
    SetScanEngineFunctionsForTesting(&instant);
    std::vector<ScannerEngine> engines(kScannerThreads);
    for (ScannerEngine& engine : engines) {
        engine.Initialize(false);
    }

    OasvcServerPipe server;
    server.SetBlackList(&list);
    if (server.StartServerThread() != 0) {
        std::fprintf(stderr, "bench_decision_latency: the command pipe did not start\n");
        return 1;
    }
    WaitForPipe(kCommandPipe);

    enum Phase { IDLE, LISTING, CHANGING };
    std::vector<std::vector<Waits>> waits(3);
    long wrong = 0, lists = 0, changes = 0, failed_changes = 0;
    int list_failure = OASVC_CLIENT_OK;
    for (Phase phase : {IDLE, LISTING, CHANGING, CHANGING, LISTING, IDLE}) {
        std::unique_ptr<Lister> lister;
        std::unique_ptr<Writer> writer;
        if (phase != IDLE) lister = std::make_unique<Lister>();
        if (phase == CHANGING) writer = std::make_unique<Writer>(&list, files.WritersPath());
        MeasureDecisions(
            engines, &list, paths,
            [&](Clock::duration elapsed) {
                if (!lister) return elapsed < kPhaseTime;
                return lister->Failure() == OASVC_CLIENT_OK &&
                       (elapsed < kPhaseTime || lister->Completed() < kMinLists);
            },
            &wrong, &waits[phase]);
        if (writer) {
            writer->Stop();
            changes += writer->Changes();
            failed_changes += writer->Failures();
        }
        if (lister) {
            lister->Stop();
            lists += lister->Completed();
            if (lister->Failure() != OASVC_CLIENT_OK) list_failure = lister->Failure();
        }
    }
    server.Stop();
    SetScanEngineFunctionsForTesting(nullptr);

    const Percentiles idle = Summarize(waits[IDLE]);
    const Percentiles loaded = Summarize(waits[LISTING]);
    const Percentiles changing = Summarize(waits[CHANGING]);
    std::fprintf(stderr,
                 "bench_decision_latency: %zu idle, %zu listing and %zu changing decisions, %ld "
                 "lists, %ld changes\n",
                 idle.count, loaded.count, changing.count, lists, changes);
    if (list_failure != OASVC_CLIENT_OK || wrong != 0 || failed_changes != 0) {
        std::fprintf(stderr,
                     "bench_decision_latency: list failed (%d), %ld wrong verdicts, %ld changes "
                     "refused\n",
                     list_failure, wrong, failed_changes);
        return 1;
    }
    qor_bench::Report("decision_wait_p50_listing_3001", loaded.p50, idle.p50, "us",
                      "info: ratio to the idle list");
    qor_bench::Report("decision_wait_p99_listing_3001", loaded.p99, idle.p99, "us",
                      "p99 < 2x the idle list");
    qor_bench::Report("decision_wait_max_listing_3001", loaded.max, idle.max, "us",
                      "info: ratio to the idle list");
    qor_bench::Report("decision_wait_p50_listing_changing_3001", changing.p50, idle.p50, "us",
                      "info: ratio to the idle list");
    qor_bench::Report("decision_wait_p99_listing_changing_3001", changing.p99, idle.p99, "us",
                      "p99 < 2x the idle list");
    qor_bench::Report("decision_wait_max_listing_changing_3001", changing.max, idle.max, "us",
                      "info: ratio to the idle list");
    return 0;
}
