// Feeds arbitrary bytes to Load as a file, and saves whatever loads, so both the reader and the
// writer meet trees that came from outside.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "encrypted_file_manager.h"

namespace {

const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

std::string WorkFile(const char* suffix) {
    return "/tmp/fuzz_encrypted_file_" + std::to_string(getpid()) + suffix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // libFuzzer may end the process without running exit handlers: clean up every run.
    static const std::string input = WorkFile(".in");
    static const std::string output = WorkFile(".out");
    FILE* file = std::fopen(input.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    EncryptionParams params;
    params.SetType(CIPHER_AES_256_CBC).SetKey(kKey).SetKeyLength(32).SetIv(kIv).SetIvLength(16);
    EncryptedFileManager manager;
    if (manager.Load(input.c_str(), params) == ENCRYPTED_FILE_OK) {
        manager.Save(output.c_str(), manager.GetRoot(), params);
        std::remove(output.c_str());
    }
    std::remove(input.c_str());
    return 0;
}
