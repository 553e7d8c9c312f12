// list_file_tool: makes, reads and repeatedly rewrites black-list files through the black list
// itself, for the fault runs.
//   list_file_tool make <list file> <files folder> <count> <threat>
//       <count> entries for files f0.txt... (created when missing); exit 0 when saved
//   list_file_tool save-loop <list file> <files folder> <count>
//       saves <count> entries over and over, the threat name alternating between "A" and "B",
//       until killed; prints "saved" after each save
//   list_file_tool overflow <list file>
//       overflows a list once through the list's writer; prints each event; exit 0 when the
//       archive and the list file were written
//   list_file_tool summary <list file>
//       "load <result> entries <n> threats <names>"; exit 0 when it loads
//   list_file_tool dump <list file>
//       the list text the command pipe would serve; exit 0 when it loads
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "blacklist/black_list_manager.h"
#include "blacklist/black_list_writer.h"

namespace {

std::string EntryFile(const std::string& folder, int k) {
    return folder + "\\f" + std::to_string(k) + ".txt";
}

void CreateFiles(const std::string& folder, int count) {
    CreateDirectoryA(folder.c_str(), nullptr);
    for (int k = 0; k < count; ++k) {
        std::string path = EntryFile(folder, k);
        if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            std::ofstream(path) << "listed file " << k << "\n";
    }
}

void Fill(BlackListManager* list, const std::string& folder, int count, const char* threat) {
    list->Clear();
    for (int k = 0; k < count; ++k) list->AddEntry(EntryFile(folder, k).c_str(), threat);
}

int Make(const char* file, const std::string& folder, int count, const char* threat) {
    CreateFiles(folder, count);
    BlackListManager list;
    list.InitializeLock();
    Fill(&list, folder, count, threat);
    int32_t saved = list.SaveToFile(file);
    std::printf("save %d\n", saved);
    return saved == 0 ? 0 : 1;
}

int SaveLoop(const char* file, const std::string& folder, int count) {
    CreateFiles(folder, count);
    // Both lists made up front, so the loop does nothing but save and a kill hits a save.
    BlackListManager lists[2];
    for (int i = 0; i < 2; ++i) {
        lists[i].InitializeLock();
        Fill(&lists[i], folder, count, i ? "B" : "A");
    }
    for (unsigned round = 0;; ++round) {
        int32_t saved = lists[round % 2].SaveToFile(file);
        std::printf(saved == 0 ? "saved\n" : "save failed %d\n", saved);
        std::fflush(stdout);
    }
}

int Overflow(const char* file) {
    BlackListManager list;
    list.InitializeLock();
    BlackListWriter writer(
        &list, file, MAX_OVERFLOW_ARCHIVES,
        [](BlackListEventType, const std::string& text, const std::vector<std::string>&) {
            std::printf("%s\n", text.c_str());
        });
    {
        BlackListLock lock(&list);
        for (size_t k = 0; k <= MAX_LIST_ENTRIES + 1; ++k)
            list.AddEntry(("C:\\overflowed\\f" + std::to_string(k)).c_str(), "T");
    }
    return writer.WriteChanges(false) == 0 ? 0 : 1;
}

// The threat names of the entries, read back one by one through the list text.
std::set<std::string> Threats(BlackListManager* list) {
    std::set<std::string> threats;
    char* text = nullptr;
    uint32_t length = 0;
    if (list->SerializeList(&text, &length) != 0) return threats;
    std::string all(text, length);
    delete[] text;
    const std::string sep = "%@";
    // Entries are "%@path%@state%@threat"; the threat runs to the next "%@" or the end.
    size_t at = 0;
    for (int field = 0; (at = all.find(sep, at)) != std::string::npos; ++field) {
        at += sep.size();
        size_t end = all.find(sep, at);
        if (field % 3 == 2) threats.insert(all.substr(at, end - at));
    }
    return threats;
}

int Summary(const char* file) {
    BlackListManager list;
    list.InitializeLock();
    int32_t loaded = list.LoadFromFile(file);
    std::string names;
    for (const std::string& threat : Threats(&list)) names += (names.empty() ? "" : ",") + threat;
    std::printf("load %d entries %zu threats %s\n", loaded, list.GetEntryCount(),
                names.empty() ? "-" : names.c_str());
    return loaded == 0 ? 0 : 1;
}

int Dump(const char* file) {
    BlackListManager list;
    list.InitializeLock();
    int32_t loaded = list.LoadFromFile(file);
    char* text = nullptr;
    uint32_t length = 0;
    if (list.SerializeList(&text, &length) != 0) return 2;
    std::fwrite(text, 1, length, stdout);
    delete[] text;
    return loaded == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 6) return Make(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    if (mode == "save-loop" && argc == 5) return SaveLoop(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "overflow" && argc == 3) return Overflow(argv[2]);
    if (mode == "summary" && argc == 3) return Summary(argv[2]);
    if (mode == "dump" && argc == 3) return Dump(argv[2]);
    std::fputs(
        "usage: list_file_tool make <list file> <files folder> <count> <threat>\n"
        "       list_file_tool save-loop <list file> <files folder> <count>\n"
        "       list_file_tool overflow <list file>\n"
        "       list_file_tool summary <list file>\n"
        "       list_file_tool dump <list file>\n",
        stderr);
    return 2;
}
