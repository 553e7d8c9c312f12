#pragma once
// A fresh folder that is the current directory for the lifetime of the object, so that the
// list's default file and its archives land in it.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "win_handles.h"

class ScratchFolder {
public:
    ScratchFolder() {
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        static int counter = 0;
        m_path = std::string(temp) + "qor-blacklist-" + std::to_string(GetCurrentProcessId()) +
                 "-" + std::to_string(++counter);
        CreateDirectoryA(m_path.c_str(), nullptr);
        char previous[MAX_PATH] = {};
        GetCurrentDirectoryA(MAX_PATH, previous);
        m_previous = previous;
        SetCurrentDirectoryA(m_path.c_str());
    }
    ~ScratchFolder() {
        SetCurrentDirectoryA(m_previous.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Creates an empty file and gives back its name.
    static std::string Touch(const std::string& name) {
        const FileHandle file(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        return name;
    }

    static void WriteBytes(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }

    static std::string ReadBytes(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Names in the current folder that start with prefix and hold infix after it.
    static std::vector<std::string> Find(const std::string& prefix, const std::string& infix) {
        std::vector<std::string> names;
        WIN32_FIND_DATAA found;
        const FindHandle search(FindFirstFileA((prefix + "*").c_str(), &found));
        if (!search.IsValid()) return names;
        do {
            std::string name = found.cFileName;
            if (name.rfind(prefix, 0) == 0 &&
                name.find(infix, prefix.size()) != std::string::npos) {
                names.push_back(name);
            }
        } while (FindNextFileA(search.Get(), &found));
        return names;
    }

private:
    std::string m_path;
    std::string m_previous;
};
