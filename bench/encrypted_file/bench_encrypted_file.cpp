// Save and load of a full black list through the store, each against TinyXML alone printing and
// writing, or parsing, the same document in the same run.
#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_report.h"
#include "encrypted_file_manager.h"

namespace {

constexpr int kEntries = 3001;
constexpr int kRuns = 21;

const unsigned char kKey[32] = {};
const unsigned char kIv[16] = {};

DataBlock* NewBlock(const char* name, uint32_t id, const std::string* contents) {
    DataBlock* block = new DataBlock;
    block->SetName(name);
    block->SetId(id);
    if (contents != nullptr) block->SetContents(*contents);
    return block;
}

// The shape the black list writes: container / BL / BLE x n / T1..T4, all plain.
std::unique_ptr<DataBlock> FullBlackList() {
    std::unique_ptr<DataBlock> root(NewBlock("container", 1, nullptr));
    DataBlock* list = NewBlock("BL", 1, nullptr);
    for (int i = 1; i <= kEntries; ++i) {
        char path[128];
        std::snprintf(path, sizeof path,
                      "C:\\Users\\Public\\Downloads\\Installers\\Vendor Suite\\Components\\"
                      "setup_component_%06d_x86.exe",
                      i);
        const std::string fields[4] = {path, i % 3 ? "FALSE" : "TRUE", "Win32.Trojan.Generic",
                                       "20240517093015"};
        DataBlock* entry = NewBlock("BLE", static_cast<uint32_t>(i), nullptr);
        const char* names[4] = {"T1", "T2", "T3", "T4"};
        for (int f = 0; f < 4; ++f) entry->AddChild(NewBlock(names[f], f + 1, &fields[f]));
        list->AddChild(entry);
    }
    root->AddChild(list);
    return root;
}

double MedianMs(std::vector<double> seconds) {
    std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
    return seconds[seconds.size() / 2] * 1000;
}

bool WriteWithTinyXml(const TiXmlDocument& document, const char* file_name) {
    FILE* file = std::fopen(file_name, "w");
    if (file == nullptr) return false;
    const bool written = document.SaveFile(file);
    return std::fclose(file) == 0 && written;
}

}  // namespace

int main() {
    EncryptionParams params;
    params.SetType(CIPHER_AES_256_CBC).SetKey(kKey).SetKeyLength(32).SetIv(kIv).SetIvLength(16);
    const char* store_file = "bench_encrypted_file_store.xml";
    const char* plain_file = "bench_encrypted_file_tinyxml.xml";
    std::unique_ptr<DataBlock> tree = FullBlackList();

    if (EncryptedFileManager().Save(store_file, tree.get(), params) != ENCRYPTED_FILE_OK) {
        std::fprintf(stderr, "save failed\n");
        return 1;
    }
    // Same settings as the store's reader, so both parse the same way.
    TiXmlBase::SetCondenseWhiteSpace(false);
    TiXmlDocument document;
    if (!document.LoadFile(store_file, TIXML_ENCODING_LEGACY)) {
        std::fprintf(stderr, "baseline parse failed\n");
        return 1;
    }

    // The four measurements are interleaved and each figure is the median run, so load from
    // other processes on the machine hits store and baseline alike.
    std::vector<double> save, print, load, parse;
    int failures = 0;
    for (int run = 0; run < kRuns; ++run) {
        save.push_back(qor_bench::TimeRuns(1, [&] {
            failures += EncryptedFileManager().Save(store_file, tree.get(), params) != 0;
        }));
        print.push_back(
            qor_bench::TimeRuns(1, [&] { failures += !WriteWithTinyXml(document, plain_file); }));
        load.push_back(qor_bench::TimeRuns(1, [&] {
            EncryptedFileManager manager;
            failures += manager.Load(store_file, params) != 0;
        }));
        parse.push_back(qor_bench::TimeRuns(1, [&] {
            TiXmlDocument parsed;
            failures += !parsed.LoadFile(store_file, TIXML_ENCODING_LEGACY);
        }));
    }
    std::remove(store_file);
    std::remove(plain_file);
    if (failures != 0) {
        std::fprintf(stderr, "%d runs failed\n", failures);
        return 1;
    }
    qor_bench::Report("encrypted_file_save_full_black_list", MedianMs(save), MedianMs(print), "ms",
                      "<= 1.5x");
    qor_bench::Report("encrypted_file_load_full_black_list", MedianMs(load), MedianMs(parse), "ms",
                      "<= 1.5x");
    return 0;
}
