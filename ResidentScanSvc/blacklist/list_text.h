#pragma once
// The list text, the command pipe's reply to a list request: "%@<path>%@<0|1>%@<threat name>"
// for each entry (1: released), "%@NULL" for none. The timed list text, for clients that ask for
// it, adds "%@<detection time>" (14 digits, YYYYMMDDhhmmss) to each entry. The black list writes
// them and its clients (qorctl, the stress driver) read them, both through this file alone. Needs
// no Windows API.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

constexpr const char* LIST_TEXT_SEPARATOR = "%@";
constexpr const char* LIST_EMPTY = "%@NULL";

// Bytes that one entry adds to the list text.
constexpr size_t ListTextEntryLength(size_t path_length, size_t threat_name_length) {
    return 2 + path_length + 2 + 1 + 2 + threat_name_length;
}

// Bytes that the detection time adds to an entry of the timed list text.
constexpr size_t LIST_TEXT_TIME_LENGTH = 2 + 14;

// Appends one entry; the caller bounds the text (ListTextEntryLength) before. With a detection
// time, an entry of the timed list text (LIST_TEXT_TIME_LENGTH more).
void AppendListTextEntry(std::string* text, std::string_view path, bool released,
                         std::string_view threat_name, const std::string* detection_time = nullptr);

// One entry of the list text.
struct ListedFile {
    std::string path;
    bool released;
    std::string threat_name;
    std::string detection_time;  // empty unless read from the timed list text
};

// Splits the list text (timed: the timed list text) into its entries; "%@NULL" gives none. False
// for a text that is not such a list (a path or threat name holding "%@" cannot be told apart and
// fails this way too).
bool ParseListReply(const std::string& text, std::vector<ListedFile>* entries, bool timed = false);
