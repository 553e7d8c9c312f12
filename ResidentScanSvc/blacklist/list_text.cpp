#include "list_text.h"

namespace {

constexpr size_t kSeparatorLength = 2;
constexpr char kReleased = '1';
constexpr char kBlocked = '0';

}  // namespace

void AppendListTextEntry(std::string* text, std::string_view path, bool released,
                         std::string_view threat_name, const std::string* detection_time) {
    *text += LIST_TEXT_SEPARATOR;
    *text += path;
    *text += LIST_TEXT_SEPARATOR;
    *text += released ? kReleased : kBlocked;
    *text += LIST_TEXT_SEPARATOR;
    *text += threat_name;
    if (detection_time == nullptr) return;
    *text += LIST_TEXT_SEPARATOR;
    *text += *detection_time;
}

bool ParseListReply(const std::string& text, std::vector<ListedFile>* entries, bool timed) {
    entries->clear();
    if (text == LIST_EMPTY) return true;
    if (text.compare(0, kSeparatorLength, LIST_TEXT_SEPARATOR) != 0) return false;
    std::vector<std::string> fields;
    size_t start = kSeparatorLength;
    for (;;) {
        size_t separator = text.find(LIST_TEXT_SEPARATOR, start);
        fields.push_back(text.substr(start, separator - start));
        if (separator == std::string::npos) break;
        start = separator + kSeparatorLength;
    }
    const size_t per_entry = timed ? 4 : 3;
    if (fields.size() % per_entry != 0) return false;
    for (size_t i = 0; i < fields.size(); i += per_entry) {
        const std::string& state = fields[i + 1];
        if (state.size() != 1 || (state[0] != kReleased && state[0] != kBlocked)) return false;
        entries->push_back(ListedFile{fields[i], state[0] == kReleased, fields[i + 2],
                                      timed ? fields[i + 3] : std::string()});
    }
    return true;
}
