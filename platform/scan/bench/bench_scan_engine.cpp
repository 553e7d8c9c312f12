// Scanning a 100 MB clean file by handle, against plainly reading the same file.
#include <windows.h>

#include <cstdio>
#include <cstdint>
#include <vector>

#include "bench_report.h"
#include "engine/scan_engine_api.h"

namespace {

// 104857600 bytes, a whole multiple of kChunk, so the file is written as 100 full chunks.
constexpr size_t kFileSize = 100u << 20;
constexpr size_t kChunk = 1u << 20;
const wchar_t kFileName[] = L"bench_scan_engine.tmp";

bool WriteCleanFile() {
    HANDLE file = CreateFileW(kFileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::vector<uint8_t> chunk(kChunk);
    // The fixed seed gives the same bytes in every run, which keeps results comparable.
    uint32_t seed = 12345;
    bool ok = true;
    for (size_t written = 0; ok && written < kFileSize; written += kChunk) {
        for (uint8_t& byte : chunk) {
            seed = seed * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator repeat after short
            // periods.
            byte = static_cast<uint8_t>(seed >> 24);
        }
        DWORD done = 0;
        ok = WriteFile(file, chunk.data(), kChunk, &done, nullptr) && done == kChunk;
    }
    CloseHandle(file);
    return ok;
}

// The fastest run is the one least disturbed by other work on the machine. Both measurements share
// one signature, so PlainRead takes an instance it ignores.
double BestOf(int runs, double (*measure)(HANDLE, SCAN_INSTANCE), HANDLE file,
              SCAN_INSTANCE instance) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        double seconds = measure(file, instance);
        if (seconds < best) best = seconds;
    }
    return best;
}

double PlainRead(HANDLE file, SCAN_INSTANCE) {
    // Allocated at the first call and outside the timed lambda, so the allocation is not measured.
    static std::vector<uint8_t> buffer(kChunk);
    return qor_bench::TimeRuns(1, [&] {
        // The previous run left the position at the end; without the rewind the next would read
        // nothing.
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        DWORD got = 0;
        // At the end of the file ReadFile succeeds with 0 bytes, which ends the loop.
        while (ReadFile(file, buffer.data(), kChunk, &got, nullptr) && got > 0) {
        }
    });
}

double Scan(HANDLE file, SCAN_INSTANCE instance) {
    return qor_bench::TimeRuns(1, [&] {
        uint32_t status = 0, extra = 0;
        const wchar_t* threat = nullptr;
        SCAN_RESULT result = ScanEngine_ScanObjectByHandle(instance, file, kFileName, 1, &status,
                                                           &extra, &threat, 0);
        // An unexpected result is only printed; its time still counts.
        if (result != SCAN_OK || status != SCAN_STATUS_CLEAN) {
            std::fprintf(stderr, "unexpected scan result %08X status %u\n", result, status);
        }
    });
}

}  // namespace

int main() {
    if (!WriteCleanFile()) {
        std::fprintf(stderr, "cannot write the test file\n");
        return 1;
    }
    SCAN_INSTANCE instance = 0;
    if (ScanEngine_Initialize(L"./", L"") != SCAN_OK ||
        ScanEngine_CreateInstance(&instance) != SCAN_OK) {
        std::fprintf(stderr, "cannot start the engine\n");
        DeleteFileW(kFileName);
        return 1;
    }
    ScanEngine_SetIntOption(instance, SCAN_OPT_HASH_SIGNATURES, 1);
    HANDLE file = CreateFileW(kFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // Reading first brings the file into the system cache, so the scans are not charged for the
    // disk.
    double read_seconds = BestOf(3, PlainRead, file, instance);
    double scan_seconds = BestOf(3, Scan, file, instance);
    // Closed before the deletion below, which would fail while this handle is open without delete
    // sharing.
    CloseHandle(file);
    ScanEngine_DestroyInstance(instance);
    ScanEngine_Uninitialize();
    DeleteFileW(kFileName);
    qor_bench::Report("scan_engine_100mb_clean_file", scan_seconds, read_seconds, "s",
                      "at most 10x a plain read of the cached file");
    return 0;
}
