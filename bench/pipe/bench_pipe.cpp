// Round trips per second on the command pipe, against a bare server with the same framing and
// pipe settings that only echoes (or sends a reply of the same size), measured in the same run.
#include <windows.h>

#include <process.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "blacklist/black_list_manager.h"
#include "pipe/oasvc_client_pipe.h"
#include "pipe/oasvc_server_pipe.h"
#include "pipe/pipe_frame.h"
#include "pipe/pipe_handle_stream.h"

namespace {

// Fills a block list with 3001 files, serves it from a pipe server on a thread of this process,
// and drives that server with client threads of the same process. The bare servers run first, one
// at a time and on a pipe name of their own, while the command server sits idle. The list reply is
// fetched before them, because it is both the fixed text of the second bare server and the size
// that later list replies are checked against. The server and files are gone before the results
// are reported.
const char kCommandPipe[] = "\\\\.\\pipe\\QorAVps";
const char kBarePipe[] = "\\\\.\\pipe\\QorAVpsBare";
// Six figures are measured this way, so the timed part on the pipes takes about 12 seconds.
const double kSecondsPerFigure = 2.0;

// Ten threads, each owning one instance for the whole run, so an instance is always waiting and
// no thread is started per connection; nothing happens between the read and the write: the reply
// is the request, or a fixed text when one is given.
class BareServer {
public:
    explicit BareServer(std::string fixed_reply) : m_fixed_reply(std::move(fixed_reply)) {
        // Manual reset, so one SetEvent releases all ten threads; it must exist before the first
        // thread starts, since each waits on it.
        m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        for (int i = 0; i < 10; ++i) m_threads.emplace_back([this] { ServeInstance(); });
    }
    ~BareServer() {
        SetEvent(m_stop);
        // The threads use the event until they return, so it is closed only after the last join.
        for (std::thread& thread : m_threads) thread.join();
        CloseHandle(m_stop);
    }

private:
    void ServeInstance() {
        // The instance limit equals the thread count, so two of these servers cannot hold their
        // full set of instances under this name at once. Overlapped mode lets the wait for a
        // client end when the stop event is set.
        HANDLE instance = CreateNamedPipeA(
            kBarePipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 10,
            4096, 4096, 5000, nullptr);
        if (instance == INVALID_HANDLE_VALUE) return;
        HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        while (WaitForSingleObject(m_stop, 0) != WAIT_OBJECT_0) {
            OVERLAPPED overlapped = {};
            overlapped.hEvent = connected;
            ResetEvent(connected);
            bool ok = ConnectNamedPipe(instance, &overlapped) != 0;
            DWORD error = ok ? 0 : GetLastError();
            if (error == ERROR_IO_PENDING) {
                DWORD done = 0;
                ok = WaitForOverlapped(instance, &overlapped, m_stop, INFINITE, &done, &error) &&
                     error == 0;
            }
            // A client may connect between the creation of the instance and ConnectNamedPipe. The
            // call then returns zero with ERROR_PIPE_CONNECTED, which is a usable connection and
            // not a failure.
            if (ok || error == ERROR_PIPE_CONNECTED) Serve(instance);
            // Also done after a failed connect or request, as the same instance has to be
            // disconnected before it can take the next client.
            DisconnectNamedPipe(instance);
        }
        CloseHandle(connected);
        CloseHandle(instance);
    }

    void Serve(HANDLE connection) {
        DeadlinePipeStream stream(connection, m_stop);
        stream.StartDeadline(5000);
        char* request = nullptr;
        uint32_t length = 0;
        if (ReadPipeFrame(stream, &request, &length) != FrameResult::kOk) return;
        if (m_fixed_reply.empty()) {
            WritePipeFrame(stream, request, length);
        } else {
            WritePipeFrame(stream, m_fixed_reply.data(),
                           static_cast<uint32_t>(m_fixed_reply.size()));
        }
        delete[] request;
        // Waits until the client has read the reply; the caller disconnects next, and that
        // discards whatever is still unread in the pipe.
        FlushFileBuffers(connection);
    }

    std::string m_fixed_reply;
    HANDLE m_stop;
    std::vector<std::thread> m_threads;
};

// One request and its reply, retried without limit while the pipe is busy or absent, so the waits
// count in the measured time. Any other error is returned at once and leaves the reply unchanged.
int RoundTrip(const char* pipe, const std::string& request, std::string* reply) {
    for (;;) {
        char* body = nullptr;
        uint32_t length = 0;
        // The terminating null is sent too: "%@4" goes out as 4 bytes.
        int result = OasvcClientPipe::Exchange(
            pipe, request.c_str(), static_cast<uint32_t>(request.size() + 1), &body, &length);
        if (result == OASVC_CLIENT_OK) {
            reply->assign(body, length);
            delete[] body;
            return result;
        }
        // Busy, or between two instances (the bare server has no instance while it serves).
        if (result != OASVC_CLIENT_NOT_OPENED && result != OASVC_CLIENT_NO_PIPE) return result;
        Sleep(1);
    }
}

// Round trips per second of `clients` threads sending the request for a fixed time.
double RoundTripsPerSecond(const char* pipe, const std::string& request,
                           const std::string& expected_reply, int clients) {
    std::atomic<long> completed{0};
    std::atomic<int> failure{OASVC_CLIENT_OK};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            std::string reply;
            while (!stop) {
                int result = RoundTrip(pipe, request, &reply);
                // Only the size is compared, which keeps the check cheap next to the round trip. A
                // thread stops at its first failure, with 1 standing for a reply of the wrong
                // size.
                if (result != OASVC_CLIENT_OK || reply.size() != expected_reply.size()) {
                    failure = result != OASVC_CLIENT_OK ? result : 1;
                    return;
                }
                ++completed;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kSecondsPerFigure));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    // Taken after the joins, so the round trips still under way when stop was set are in both the
    // count and the time.
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (failure != OASVC_CLIENT_OK) {
        std::fprintf(stderr, "bench_pipe: a round trip on %s failed (%d)\n", pipe, failure.load());
    }
    return completed / elapsed.count();
}

// WaitNamedPipeA returns at once when no instance exists yet, whatever its timeout, so the sleep
// is what spaces the tries: about 10 seconds in all for a pipe that never appears.
void WaitForPipe(const char* pipe) {
    for (int i = 0; i < 1000 && !WaitNamedPipeA(pipe, 100); ++i) Sleep(10);
}

std::string MakeFolder() {
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    std::string folder =
        std::string(base) + "qor-bench-pipe-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

void FillList(BlackListManager* list, const std::string& folder, std::vector<std::string>* files) {
    for (int i = 0; i < 3001; ++i) {
        std::string file = folder + "\\listed-" + std::to_string(i) + ".exe";
        HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        // The handle was opened without sharing, so it is closed before the list is given the
        // path.
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        list->AddEntry(file.c_str(), "Bench.Threat.Name");
        files->push_back(file);
    }
}

}  // namespace

int main() {
    BlackListManager list;
    list.InitializeLock();
    std::string folder = MakeFolder();
    std::vector<std::string> files;
    FillList(&list, folder, &files);

    OasvcServerPipe server;
    server.SetBlackList(&list);
    HANDLE thread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &OasvcServerPipe::ServerThreadProc, &server, 0, nullptr));
    WaitForPipe(kCommandPipe);

    // The middle entry, with 1500 entries before it and 1500 after.
    const std::string query = "%@6%@" + files[1500];
    const std::string query_reply = "%@0%@Bench.Threat.Name";
    std::string list_reply;
    RoundTrip(kCommandPipe, "%@4", &list_reply);

    double echo_1, echo_10, bare_list;
    {
        BareServer echo("");
        WaitForPipe(kBarePipe);
        // The echo includes the terminating null of the request, hence one more than the query;
        // the content is not compared.
        std::string echoed(query.size() + 1, 'x');
        echo_1 = RoundTripsPerSecond(kBarePipe, query, echoed, 1);
        echo_10 = RoundTripsPerSecond(kBarePipe, query, echoed, 10);
    }
    {
        BareServer fixed(list_reply);
        WaitForPipe(kBarePipe);
        bare_list = RoundTripsPerSecond(kBarePipe, "%@4", list_reply, 1);
    }
    double query_1 = RoundTripsPerSecond(kCommandPipe, query, query_reply, 1);
    double query_10 = RoundTripsPerSecond(kCommandPipe, query, query_reply, 10);
    double list_1 = RoundTripsPerSecond(kCommandPipe, "%@4", list_reply, 1);
    // The list text alone, built in this process: what the pipe adds to it.
    const int kListRuns = 3;
    // The lock is held while the text is built and released at the end of each run. The report
    // divides the runs by these seconds: 3 runs in 0.6 seconds would give 5 lists/s.
    double serialize_seconds = qor_bench::TimeRuns(kListRuns, [&] {
        char* text = nullptr;
        uint32_t length = 0;
        BlackListLock lock(&list);
        list.SerializeList(&text, &length);
        delete[] text;
    });

    // The server thread uses the list and the server object, both locals of main, so it is stopped
    // and waited for before they go away.
    server.Stop();
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    for (const std::string& file : files) DeleteFileA(file.c_str());
    RemoveDirectoryA(folder.c_str());

    qor_bench::Report("pipe_query_1_client", query_1, echo_1, "round trips/s",
                      "ratio to echo server");
    qor_bench::Report("pipe_query_10_clients", query_10, echo_10, "round trips/s",
                      "ratio to echo server");
    char name[64];
    std::snprintf(name, sizeof name, "pipe_list_3001_entries_%zu_bytes", list_reply.size());
    qor_bench::Report(name, list_1, bare_list, "round trips/s",
                      "ratio to bare server sending the same reply");
    qor_bench::Report("pipe_list_3001_entries_vs_serialize_in_process", list_1,
                      kListRuns / serialize_seconds, "lists/s",
                      "ratio to building the list text without the pipe");
    return 0;
}
