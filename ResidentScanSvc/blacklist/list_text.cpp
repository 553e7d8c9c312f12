/*
 * Writes list entries as text and splits such text back into entries, relying on a separator
 * before every field and three fields to an entry.
 */
#include "list_text.h"

namespace {

constexpr size_t kSeparatorLength = 2;
constexpr char kReleased = '1';
constexpr char kBlocked = '0';

}  // namespace

void AppendListTextEntry(std::string* text, std::string_view path, bool released,
                         std::string_view threat_name) {
    *text += LIST_TEXT_SEPARATOR;
    *text += path;
    *text += LIST_TEXT_SEPARATOR;
    *text += released ? kReleased : kBlocked;
    *text += LIST_TEXT_SEPARATOR;
    *text += threat_name;
}

bool ParseListReply(const std::string& text, std::vector<ListedFile>* entries) {
    entries->clear();
    // Must come first: split like a list, this text would be a single field and be refused.
    if (text == LIST_EMPTY) return true;
    if (text.compare(0, kSeparatorLength, LIST_TEXT_SEPARATOR) != 0) return false;
    std::vector<std::string> fields;
    size_t start = kSeparatorLength;
    for (;;) {
        size_t separator = text.find(LIST_TEXT_SEPARATOR, start);
        // For the last field the separator is npos, and substr cuts the oversized length to what
        // is left. An empty threat name at the end still gives a field.
        fields.push_back(text.substr(start, separator - start));
        if (separator == std::string::npos) break;
        start = separator + kSeparatorLength;
    }
    if (fields.size() % 3 != 0) return false;
    for (size_t i = 0; i < fields.size(); i += 3) {
        const std::string& state = fields[i + 1];
        // Entries before the bad one stay in the output, so use it only on true.
        if (state.size() != 1 || (state[0] != kReleased && state[0] != kBlocked)) return false;
        entries->push_back(ListedFile{fields[i], state[0] == kReleased, fields[i + 2]});
    }
    return true;
}
