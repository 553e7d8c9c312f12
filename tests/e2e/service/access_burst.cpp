// access_burst <folder> <count>: reports an access to <folder>\burst<i>.com for i below count
// through the simulated driver, as fast as one process can, and prints how many got each
// verdict ("verdict 2: 500"). Exit 0 when every access was answered, else 1.
#include <cstdio>
#include <cwchar>
#include <map>
#include <string>

#include "fltsim_client.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: access_burst <folder> <count>\n");
        return 2;
    }
    const long count = std::wcstol(argv[2], nullptr, 10);
    qor_fltsim::FltSimClient client;
    std::map<int32_t, long> verdicts;
    for (long i = 0; i < count; ++i) {
        const std::wstring path = std::wstring(argv[1]) + L"\\burst" + std::to_wstring(i) + L".com";
        qor_fltsim::AccessResult result;
        if (client.ReportAccess(path, 0, std::wstring(), &result) != 0) {
            std::fprintf(stderr, "access_burst: %s\n", client.LastError().c_str());
            return 1;
        }
        ++verdicts[result.verdict];
    }
    for (const auto& entry : verdicts) std::printf("verdict %d: %ld\n", entry.first, entry.second);
    return 0;
}
