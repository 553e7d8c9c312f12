// fltsim: asks the simulated filter driver to report a file access, or to raise one of its
// other callbacks, and prints the answer.
//   fltsim access <path> [--flags N] [--process <image>]   exit 0 allowed, 1 denied, 2 error
//   fltsim drive-root <letter> [--number N]                exit 0, or 2 on error
//   fltsim cancel <index>
//   fltsim scanner-stop <flags>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "fltsim_client.h"

namespace {

constexpr int kExitAllowed = 0;
constexpr int kExitDenied = 1;
constexpr int kExitError = 2;

int Usage() {
    std::fputs(
        "usage: fltsim access <path> [--flags N] [--process <image>]\n"
        "       fltsim drive-root <letter> [--number N]\n"
        "       fltsim cancel <index>\n"
        "       fltsim scanner-stop <flags>\n",
        stderr);
    return kExitError;
}

bool ParseNumber(const wchar_t* text, long long low, long long high, long long* value) {
    wchar_t* end = nullptr;
    long long parsed = std::wcstoll(text, &end, 0);
    if (*text == L'\0' || *end != L'\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

const char* VerdictName(int32_t verdict) {
    switch (verdict) {
        case 0:
            return "none";
        case 1:
            return "allow";
        case 2:
            return "blocked";
        case 6:
            return "clean";
        case 10:
            return "infected";
        default:
            return "unknown";
    }
}

// The answer leaves the process before its exit begins: a buffer left for the exit to write is
// lost when the exit does not run through, and the caller sees an exit status without its
// answer. A write that fails is an error of its own.
int Answered(int exit_code) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fputs("fltsim: the answer could not be written\n", stderr);
        return kExitError;
    }
    return exit_code;
}

int Failure(const qor_fltsim::FltSimClient& client) {
    std::fprintf(stderr, "fltsim: %s\n", client.LastError().c_str());
    return kExitError;
}

int RunAccess(int argc, wchar_t** argv) {
    if (argc < 3) return Usage();
    std::wstring path = argv[2];
    std::wstring process;
    long long flags = 0;
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc) return Usage();
        if (std::wcscmp(argv[i], L"--flags") == 0) {
            if (!ParseNumber(argv[i + 1], 0, 0xFFFFFFFFLL, &flags)) return Usage();
        } else if (std::wcscmp(argv[i], L"--process") == 0) {
            process = argv[i + 1];
        } else {
            return Usage();
        }
    }
    qor_fltsim::FltSimClient client;
    qor_fltsim::AccessResult result;
    if (client.ReportAccess(path, static_cast<uint32_t>(flags), process, &result) != 0) {
        return Failure(client);
    }
    std::printf("verdict: %d (%s)\naccess: %s\nhow: %s\n", result.verdict,
                VerdictName(result.verdict), result.allowed ? "allowed" : "denied",
                result.how.c_str());
    return Answered(result.allowed ? kExitAllowed : kExitDenied);
}

int PrintResult(const qor_fltsim::FltSimClient& client, int status, int32_t value) {
    if (status != 0) return Failure(client);
    std::printf("result: %d\n", value);
    return Answered(kExitAllowed);
}

int RunDriveRoot(int argc, wchar_t** argv) {
    if (argc != 3 && argc != 5) return Usage();
    if (std::wcslen(argv[2]) != 1) return Usage();
    long long number = -1;
    if (argc == 5 && (std::wcscmp(argv[3], L"--number") != 0 ||
                      !ParseNumber(argv[4], INT32_MIN, INT32_MAX, &number))) {
        return Usage();
    }
    qor_fltsim::FltSimClient client;
    int32_t value = 0;
    int status = client.RaiseDriveRoot(argv[2][0], static_cast<int32_t>(number), &value);
    return PrintResult(client, status, value);
}

int RunCancel(int argc, wchar_t** argv) {
    long long index = 0;
    if (argc != 3 || !ParseNumber(argv[2], 0, 0xFFFFFFFFLL, &index)) return Usage();
    qor_fltsim::FltSimClient client;
    int32_t value = 0;
    int status = client.RaiseCancel(static_cast<uint32_t>(index), &value);
    return PrintResult(client, status, value);
}

int RunScannerStop(int argc, wchar_t** argv) {
    long long flags = 0;
    if (argc != 3 || !ParseNumber(argv[2], 0, 0xFFFFFFFFLL, &flags)) return Usage();
    qor_fltsim::FltSimClient client;
    int32_t value = 0;
    int status = client.RaiseScannerStop(static_cast<uint32_t>(flags), &value);
    return PrintResult(client, status, value);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return Usage();
    std::wstring command = argv[1];
    if (command == L"access") return RunAccess(argc, argv);
    if (command == L"drive-root") return RunDriveRoot(argc, argv);
    if (command == L"cancel") return RunCancel(argc, argv);
    if (command == L"scanner-stop") return RunScannerStop(argc, argv);
    return Usage();
}
