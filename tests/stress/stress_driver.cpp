// stress_driver: drives a running service from many threads at once and checks every verdict and
// every detection against what the black list held at that moment.
//   stress_driver run <files folder> <list text out>   the workload; exit 0 when all checks held
//   stress_driver kill-rounds <rounds>   the list and its write-behind, as the service runs them,
//       killed hard at a random moment of a detection burst, <rounds> times; exit 0 when after
//       every kill the list file loads and holds (with its archives) every detection
//       acknowledged more than a second before the kill
//   stress_driver detect-loop <files folder> <round>   one such burst, until killed
// Each actor owns its own files, so the verdict each access must get is known in advance, and
// every access ends with it. Two things may legitimately deny on the way and are asked again,
// not ignored: a scan that a cancel or a scanner restart cut short is denied (10) and not
// remembered, so only an access answered after a scan may meet it, never one of a blocked file;
// and a detection while the list overflows may find no room (10) until the overflow's archive is
// written. An administrator's entries survive an overflow, so nothing else is excused by one.
#include <windows.h>

#include <atomic>
#include <map>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blacklist/black_list_manager.h"
#include "blacklist/black_list_writer.h"
#include "fltsim_client.h"
#include "pipe/pipe_protocol.h"
#include "qorctl.h"
#include "filter/qorflt_api.h"

namespace {

constexpr int kAccessors = 5;
constexpr int kInfectedPerAccessor = 650;  // 3250 in all: the list must overflow once
constexpr int kCleanPerAccessor = 100;
constexpr int kCommandClients = 10;
// At least; then on until the accessors are done, so that cycles meet the list's overflow.
constexpr int kCyclesPerClient = 4;
// A list makes one file check per entry: one cycle in this many lists.
constexpr int kListEveryCycles = 8;
constexpr int kCancelEveryMs = 40;
constexpr int kRestartEveryCancels = 30;
constexpr int kNoScannerRetries = 200;
// A scan is cut only by a cancel or a restart, one every 40 ms at the most: twenty cut in a row
// would be the service's fault.
constexpr int kFailedScanRetries = 20;
constexpr DWORD kPipeBusyMs = 20000;

const char kInfectedText[] = "QOR-TEST-PATTERN-SIGNATURE ";
const char kThreat[] = "Qor.Test.Pattern";

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

bool WriteText(const std::string& path, const std::string& text, bool append = false) {
    std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Overflow archives beside the list file (the service's folder is the current one).
std::vector<std::string> ListArchives() {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("avdf.qql.*-*", &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::string name = found.cFileName;
        if (name.find(".tmp") == std::string::npos) names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

int CountArchives() { return static_cast<int>(ListArchives().size()); }

// Whether the list overflowed since `archives_before` archives were counted. The writer
// archives an overflow within its period after it happened, so a mismatch seen right after an
// overflow waits that long for the archive.
bool OverflowedSince(int archives_before) {
    for (unsigned waited = 0; waited <= 8 * BlackListWriter::PERIOD_MS; waited += 50) {
        if (CountArchives() != archives_before) return true;
        Sleep(50);
    }
    return false;
}

struct Figures {
    std::atomic<long> accesses{0};
    std::atomic<long> denied{0};
    std::atomic<long> allowed{0};
    std::atomic<long> no_scanner_retries{0};
    std::atomic<long> pipe_busy_retries{0};
    // Accesses denied (10) because a cancel cut their scan or a restart left its slot empty,
    // asked again.
    std::atomic<long> failed_scans{0};
    std::atomic<long> commands{0};
    // Detections denied (10) while an overflow waited for its archive, asked again.
    std::atomic<long> overflow_denials{0};
    std::atomic<long> cancels{0};
    std::atomic<long> restarts{0};
    std::atomic<long> failures{0};
};

Figures g_figures;
// Odd while a cancel or a restart is being raised; changes with each one.
std::atomic<long> g_disturbance{0};
std::mutex g_report_lock;
std::mutex g_detected_lock;
std::set<std::string> g_detected;

// Whether a cancel or a restart was raised since `before` was read.
bool Disturbed(long before) { return (before & 1) != 0 || before != g_disturbance.load(); }

void Fail(const std::string& what) {
    ++g_figures.failures;
    std::lock_guard<std::mutex> lock(g_report_lock);
    std::printf("FAIL %s\n", what.c_str());
    std::fflush(stdout);
}

// Retries a control-pipe call while every instance of the pipe is busy: sixteen clients share
// them, and busy is not gone.
template <typename Call>
int WhileBusy(Call call) {
    DWORD start = GetTickCount();
    int status = call();
    while (status == qor_fltsim::kClientNoDriver && GetTickCount() - start < kPipeBusyMs) {
        ++g_figures.pipe_busy_retries;
        Sleep(10);
        status = call();
    }
    return status;
}

// One access; a moment without a scanner gives no verdict, so it is asked again.
bool Access(qor_fltsim::FltSimClient* client, const std::string& path,
            qor_fltsim::AccessResult* result) {
    for (int attempt = 0; attempt < kNoScannerRetries; ++attempt) {
        ++g_figures.accesses;
        int status = WhileBusy([&] { return client->ReportAccess(Wide(path), 0, L"", result); });
        if (status != qor_fltsim::kClientOk) {
            Fail("access " + path + ": " + client->LastError());
            return false;
        }
        if (result->how != "no-scanner") {
            ++(result->allowed ? g_figures.allowed : g_figures.denied);
            return true;
        }
        ++g_figures.no_scanner_retries;
        Sleep(10);
    }
    Fail("access " + path + ": no scanner for too long");
    return false;
}

std::string Command(const std::string& request) {
    ++g_figures.commands;
    std::string reply;
    int result = SendToCommandPipe(request, &reply);
    if (result != 0) return "<no reply " + std::to_string(result) + ">";
    return reply;
}

std::string Request(int code, const std::string& path, const char* extra = nullptr) {
    std::string text = std::string(PIPE_SEPARATOR) + std::to_string(code) + PIPE_SEPARATOR + path;
    if (extra) text += std::string(PIPE_SEPARATOR) + extra;
    return text;
}

// A denial (10) that a scan which did not complete explains: answered after a scan (a failed scan
// is never remembered), during a cancel or a restart.
bool FailedScan(const qor_fltsim::AccessResult& result, long before) {
    return !result.allowed && result.verdict == QORFLT_VERDICT_INFECTED &&
           result.how == "scanned" && Disturbed(before);
}

// One access, asked again while a failed scan explains its denial; false when the access itself
// failed or every scan did (both reported). A blocked file is denied (2) whatever became of its
// scan, so its accesses pass blocked and are never asked again.
bool AccessCompleted(qor_fltsim::FltSimClient* client, const std::string& path, bool blocked,
                     qor_fltsim::AccessResult* result) {
    for (int attempt = 0; attempt < kFailedScanRetries; ++attempt) {
        long before = g_disturbance.load();
        if (!Access(client, path, result)) return false;
        if (blocked || !FailedScan(*result, before)) return true;
        ++g_figures.failed_scans;
    }
    Fail("access " + path + ": " + std::to_string(kFailedScanRetries) + " scans in a row failed");
    return false;
}

std::string Describe(const qor_fltsim::AccessResult& result) {
    return std::string(result.allowed ? "allowed" : "denied") + " (verdict " +
           std::to_string(result.verdict) + ", " + result.how + ")";
}

// A detection, made now or before: blocked (2). An overflow that took the list's room may deny it
// (10) until its archive is written; anything else, an infected file allowed from the cache
// above all, fails. False when it failed.
bool ExpectDetection(qor_fltsim::FltSimClient* client, const std::string& path,
                     int archives_before) {
    for (int attempt = 0; attempt < kFailedScanRetries; ++attempt) {
        qor_fltsim::AccessResult result;
        if (!AccessCompleted(client, path, false, &result)) return false;
        if (!result.allowed && result.verdict == QORFLT_VERDICT_BLOCKED) return true;
        if (result.allowed || result.verdict != QORFLT_VERDICT_INFECTED ||
            result.how != "scanned" || !OverflowedSince(archives_before)) {
            Fail("infected " + path + " " + Describe(result));
            return false;
        }
        ++g_figures.overflow_denials;
        archives_before = CountArchives();
    }
    Fail("infected " + path + " never blocked");
    return false;
}

// The accessors' detections stay listed or archived to the end.
void AccessInfected(qor_fltsim::FltSimClient* client, const std::string& path) {
    if (!ExpectDetection(client, path, CountArchives())) return;
    std::lock_guard<std::mutex> lock(g_detected_lock);
    g_detected.insert(path);
}

void AccessClean(qor_fltsim::FltSimClient* client, const std::string& path) {
    qor_fltsim::AccessResult result;
    if (!AccessCompleted(client, path, false, &result)) return;
    if (!result.allowed || result.verdict != QORFLT_VERDICT_CLEAN)
        Fail("clean " + path + " " + Describe(result));
}

void RunAccessor(const std::string& folder, int index) {
    qor_fltsim::FltSimClient client;
    std::string base = folder + "\\a" + std::to_string(index) + "-";
    std::vector<std::string> infected, clean;
    for (int k = 0; k < kInfectedPerAccessor; ++k) {
        infected.push_back(base + "infected" + std::to_string(k) + ".txt");
        WriteText(infected.back(), kInfectedText + infected.back() + "\n");
    }
    for (int k = 0; k < kCleanPerAccessor; ++k) {
        clean.push_back(base + "clean" + std::to_string(k) + ".txt");
        WriteText(clean.back(), "nothing here " + clean.back() + "\n");
    }
    for (int k = 0; k < kInfectedPerAccessor; ++k) {
        AccessInfected(&client, infected[k]);
        if (k % 7 == 0) AccessClean(&client, clean[(k / 7) % kCleanPerAccessor]);
    }
    // Again: listed, cached or archived, an infected file stays refused.
    for (int k = 0; k < kInfectedPerAccessor; k += 9) AccessInfected(&client, infected[k]);
}

class CommandClient {
public:
    CommandClient(const std::string& folder, int index)
        : m_base(folder + "\\c" + std::to_string(index) + "-") {}

    void Run(const std::atomic<bool>* accessing) {
        for (int cycle = 0; cycle < kCyclesPerClient || accessing->load(); ++cycle) RunCycle(cycle);
    }

private:
    // The administrator's entries survive overflows: nothing excuses a mismatch.
    void Expect(bool held, const std::string& what) {
        if (!held) Fail(what);
    }

    void ExpectReply(const std::string& request, const std::string& expected) {
        std::string reply = Command(request);
        Expect(reply == expected, "command " + request + ": " + reply + ", expected " + expected);
    }

    // The answer the list gives: a request without an engine (a restart rebuilds them) is
    // answered from the list too, and a failed scan of a file that is not blocked is asked again.
    void ExpectAccess(const std::string& path, bool allowed, int verdict, const char* step) {
        qor_fltsim::AccessResult result;
        if (!AccessCompleted(&m_client, path, verdict == QORFLT_VERDICT_BLOCKED, &result)) return;
        Expect(result.allowed == allowed && result.verdict == verdict,
               std::string(step) + " " + path + " " + Describe(result));
    }

    void ExpectListed(const std::string& path, bool released) {
        std::vector<ListedFile> entries;
        std::string reply = Command(std::string(PIPE_SEPARATOR) + std::to_string(CMD_LIST));
        bool found = false;
        if (ParseListReply(reply, &entries)) {
            for (const ListedFile& entry : entries)
                found = found || (entry.path == path && entry.released == released);
        }
        Expect(found, "list lacks " + path + (released ? " released" : " blocked"));
    }

    void RunCycle(int cycle) {
        m_archives_at_start = CountArchives();
        std::string threat = "Stress.Threat." + std::to_string(cycle);
        std::string file = m_base + "file" + std::to_string(cycle) + ".txt";
        std::string infected = m_base + "infected" + std::to_string(cycle) + ".txt";
        WriteText(file, "clean content " + file + "\n");
        WriteText(infected, kInfectedText + infected + "\n");

        ExpectReply(Request(CMD_ADD, file, threat.c_str()), REPLY_OK);
        ExpectReply(Request(CMD_QUERY, file), MakeQueryReply(threat));
        ExpectAccess(file, false, 2, "added");
        ExpectReply(Request(CMD_RELEASE, file), REPLY_OK);
        if (cycle % kListEveryCycles == 0) ExpectListed(file, true);
        ExpectAccess(file, true, 6, "released");
        ExpectReply(Request(CMD_BLOCK, file), REPLY_OK);
        ExpectAccess(file, false, 2, "blocked again");
        ExpectReply(Request(CMD_REMOVE, file), REPLY_OK);
        ExpectAccess(file, true, 6, "removed");
        ExpectReply(Request(CMD_QUERY, file), REPLY_FAILED);

        ExpectDetection(&m_client, infected, m_archives_at_start);
        ScanDelete(infected);
    }

    // The on-demand engine is rebuilt by a restart; a refusal then is retried.
    void ScanDelete(const std::string& path) {
        std::string reply;
        for (int attempt = 0; attempt < 5; ++attempt) {
            long before = g_disturbance.load();
            reply = Command(Request(CMD_SCAN_DELETE, path));
            if (reply == REPLY_OK || !Disturbed(before)) break;
            Sleep(50);
        }
        Expect(reply == REPLY_OK, "scan-delete " + path + ": " + reply);
        Expect(!Exists(path), "scan-delete left " + path + " on disk");
        ExpectReply(Request(CMD_QUERY, path), REPLY_FAILED);
    }

    std::string m_base;
    qor_fltsim::FltSimClient m_client;
    int m_archives_at_start = 0;
};

void RunDisturber(const std::atomic<bool>* done) {
    qor_fltsim::FltSimClient client;
    for (long n = 0; !done->load(); ++n) {
        int32_t result = 0;
        ++g_disturbance;
        if (n % kRestartEveryCancels == kRestartEveryCancels - 1) {
            // Alternately with and without the driver going down (cache and trusted list).
            uint32_t flags = (n / kRestartEveryCancels) % 2;
            if (WhileBusy([&] { return client.RaiseScannerStop(flags, &result); }) ==
                qor_fltsim::kClientOk)
                ++g_figures.restarts;
            else
                Fail("scanner-stop: " + client.LastError());
        } else {
            // Refused when no scanner runs; that is the driver's answer, not a fault.
            WhileBusy([&] { return client.RaiseCancel(static_cast<uint32_t>(n % 5), &result); });
            ++g_figures.cancels;
        }
        ++g_disturbance;
        Sleep(kCancelEveryMs);
    }
}

bool Listed(BlackListManager* list, const std::string& path) {
    BlackListEntry entry;
    return list->GetEntry(path.c_str(), &entry) == 0;
}

// Every file the service refused as infected is in the final list or in an archive.
void CheckDetectionsKept(const std::vector<ListedFile>& final_list, size_t* archived) {
    std::set<std::string> listed;
    for (const ListedFile& entry : final_list) {
        listed.insert(entry.path);
        if (g_detected.count(entry.path) && entry.threat_name != kThreat)
            Fail("detection " + entry.path + " listed as " + entry.threat_name);
    }
    std::vector<std::unique_ptr<BlackListManager>> archives;
    for (const std::string& name : ListArchives()) {
        archives.emplace_back(new BlackListManager);
        archives.back()->InitializeLock();
        int32_t loaded = archives.back()->LoadFromFile(name.c_str());
        if (loaded != 0) Fail("archive " + name + " does not load: " + std::to_string(loaded));
        *archived += archives.back()->GetEntryCount();
    }
    for (const std::string& path : g_detected) {
        if (listed.count(path)) continue;
        bool kept = false;
        for (auto& archive : archives) kept = kept || Listed(archive.get(), path);
        if (!kept) Fail("detection lost: " + path);
    }
}

int RunStress(const std::string& folder, const std::string& list_out) {
    std::atomic<bool> done{false};
    std::thread disturber(RunDisturber, &done);
    std::atomic<bool> accessing{true};
    std::vector<std::thread> accessors;
    for (int i = 0; i < kAccessors; ++i) accessors.emplace_back(RunAccessor, folder, i);
    std::vector<std::unique_ptr<CommandClient>> clients;
    std::vector<std::thread> commanders;
    for (int i = 0; i < kCommandClients; ++i) {
        clients.emplace_back(new CommandClient(folder, i));
        commanders.emplace_back(&CommandClient::Run, clients.back().get(), &accessing);
    }
    for (std::thread& accessor : accessors) accessor.join();
    accessing = false;
    for (std::thread& commander : commanders) commander.join();
    done = true;
    disturber.join();

    std::string list_text = Command(std::string(PIPE_SEPARATOR) + std::to_string(CMD_LIST));
    std::vector<ListedFile> final_list;
    if (!ParseListReply(list_text, &final_list)) Fail("list reply: " + list_text.substr(0, 80));
    WriteText(list_out, list_text);
    // An overflow near the end reaches its archive within the writer's period.
    Sleep(4 * BlackListWriter::PERIOD_MS);
    size_t archived = 0;
    CheckDetectionsKept(final_list, &archived);

    std::printf(
        "stress figures: accesses %ld (denied %ld, allowed %ld, no-scanner retries %ld, busy "
        "pipe retries %ld, failed scans asked again %ld, detections denied during an overflow "
        "asked again %ld), commands %ld, cancels %ld, restarts %ld, detections %zu, entries "
        "listed %zu, archives %d holding %zu, failures %ld\n",
        g_figures.accesses.load(), g_figures.denied.load(), g_figures.allowed.load(),
        g_figures.no_scanner_retries.load(), g_figures.pipe_busy_retries.load(),
        g_figures.failed_scans.load(), g_figures.overflow_denials.load(), g_figures.commands.load(),
        g_figures.cancels.load(), g_figures.restarts.load(), g_detected.size(), final_list.size(),
        CountArchives(), archived, g_figures.failures.load());
    if (CountArchives() == 0) Fail("the list never overflowed");
    return g_figures.failures == 0 ? 0 : 1;
}

// The detection bursts of kill-rounds.
constexpr int kDetectors = 3;
constexpr int kDetectPauseMs = 1;
constexpr ULONGLONG kLossAllowedMs = 1000;

std::string DetectionPath(const std::string& folder, const std::string& round, int k) {
    return folder + "\\r" + round + "-" + std::to_string(k) + ".txt";
}

// Detections as the scanning path makes them, each announced on standard output ("acked
// <path>") once AddEntry has returned; every fifth also released, as the pipe would.
int DetectLoop(const std::string& folder, const std::string& round) {
    BlackListManager list;
    list.InitializeLock();
    list.LoadFromFile(BLACK_LIST_FILE_NAME);
    BlackListWriter writer(&list, BLACK_LIST_FILE_NAME, MAX_OVERFLOW_ARCHIVES, nullptr);
    if (!writer.Start()) return 1;
    std::atomic<int> next{0};
    std::mutex out_lock;
    auto detect = [&] {
        for (;;) {
            int k = next++;
            std::string path = DetectionPath(folder, round, k);
            WriteText(path, "detected\n");
            {
                BlackListLock lock(&list);
                list.AddEntry(path.c_str(), kThreat);
                if (k % 5 == 0) list.ReleaseEntry(path.c_str());
            }
            {
                std::lock_guard<std::mutex> guard(out_lock);
                std::printf("acked %s\n", path.c_str());
                std::fflush(stdout);
            }
            Sleep(kDetectPauseMs);
        }
    };
    std::vector<std::thread> detectors;
    for (int i = 0; i < kDetectors; ++i) detectors.emplace_back(detect);
    for (std::thread& detector : detectors) detector.join();
    return 0;
}

struct Acked {
    std::string path;
    ULONGLONG at;
};

// Reads "acked <path>" lines from the burst, stamping each when it arrives: the detection was
// acknowledged no later than that.
void ReadAcks(HANDLE out, std::vector<Acked>* acked, std::mutex* lock) {
    std::string pending;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(out, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        const ULONGLONG now = GetTickCount64();
        pending.append(buffer, read);
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("acked ", 0) == 0) {
                std::lock_guard<std::mutex> guard(*lock);
                acked->push_back({line.substr(6), now});
            }
        }
    }
}

// The size of a file in bytes; -1 when it cannot be read.
int64_t FileSize(const std::string& name) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// path -> kept, from the list file and every archive beside it; false when the list file does
// not load.
bool LoadKept(std::set<std::string>* kept, int32_t* list_result) {
    BlackListManager list;
    list.InitializeLock();
    *list_result = list.LoadFromFile(BLACK_LIST_FILE_NAME);
    for (const auto& [path, entry] : *list.ShareEntries()) kept->insert(path);
    const std::vector<std::string> archives = FindOverflowArchives(BLACK_LIST_FILE_NAME);
    for (const std::string& name : archives) {
        // A kill between an archive's reservation (an empty file under the next name) and its
        // save leaves the newest archive empty, holding no entry; the next writer's start
        // removes it. What of its overflow was ever on disk is in the list file, which is not
        // saved while an archive is pending.
        if (name == archives.back() && FileSize(name) == 0) continue;
        BlackListManager archive;
        archive.InitializeLock();
        if (archive.LoadFromFile(name.c_str()) != 0) Fail("archive " + name + " does not load");
        for (const auto& [path, entry] : *archive.ShareEntries()) kept->insert(path);
    }
    return *list_result == 0;
}

bool RunKillRound(const std::string& folder, int round, std::mt19937* random) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return false;
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command =
        "\"" + std::string(self) + "\" detect-loop \"" + folder + "\" " + std::to_string(round);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out_write;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child)) {
        CloseHandle(out_read);
        CloseHandle(out_write);
        return false;
    }
    CloseHandle(out_write);
    std::vector<Acked> acked;
    std::mutex acked_lock;
    std::thread reader(ReadAcks, out_read, &acked, &acked_lock);

    // A random moment of the burst, once it runs: saves, archives and quiet periods all get hit.
    for (int waited = 0; waited < 30000; waited += 10) {
        {
            std::lock_guard<std::mutex> guard(acked_lock);
            if (!acked.empty()) break;
        }
        Sleep(10);
    }
    std::uniform_int_distribution<int> delay(1500, 4000);
    Sleep(delay(*random));
    const ULONGLONG killed_at = GetTickCount64();
    TerminateProcess(child.hProcess, 9);
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    reader.join();
    CloseHandle(out_read);

    std::set<std::string> kept;
    int32_t list_result = 0;
    if (!LoadKept(&kept, &list_result))
        Fail("round " + std::to_string(round) + ": the list file does not load (" +
             std::to_string(list_result) + ")");
    size_t due = 0;
    size_t lost = 0;
    for (const Acked& detection : acked) {
        if (detection.at + kLossAllowedMs >= killed_at) continue;
        ++due;
        if (!kept.count(detection.path)) {
            if (++lost <= 5) Fail("detection lost by the kill: " + detection.path);
        }
    }
    std::printf(
        "round %d: %zu detections, %zu acknowledged over a second before the kill, %zu "
        "lost; list and archives hold %zu entries\n",
        round, acked.size(), due, lost, kept.size());
    std::fflush(stdout);
    return due > 0;
}

int KillRounds(int rounds) {
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    const std::string work = std::string(temp) + "qor-stress-kills-" +
                             std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount64());
    CreateDirectoryA(work.c_str(), nullptr);
    SetCurrentDirectoryA(work.c_str());
    const std::string folder = work + "\\files";
    CreateDirectoryA(folder.c_str(), nullptr);
    std::mt19937 random(std::random_device{}());
    for (int round = 1; round <= rounds; ++round) {
        if (!RunKillRound(folder, round, &random))
            Fail("round " + std::to_string(round) + " made no detection in time");
    }
    std::printf("kill rounds: %ld failures; files in %s\n", g_figures.failures.load(),
                work.c_str());
    if (g_figures.failures != 0) return 1;
    SetCurrentDirectoryA(temp);
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "run" && argc == 4) return RunStress(argv[2], argv[3]);
    if (mode == "kill-rounds" && argc == 3) return KillRounds(std::atoi(argv[2]));
    if (mode == "detect-loop" && argc == 4) return DetectLoop(argv[2], argv[3]);
    std::fputs("usage: stress_driver run <files folder> <list text out> | kill-rounds <rounds>\n",
               stderr);
    return 2;
}
