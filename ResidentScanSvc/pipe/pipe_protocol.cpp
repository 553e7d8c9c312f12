#include "pipe_protocol.h"

#include <cstring>
#include <locale>
#include <sstream>

namespace {

const size_t kSeparatorLength = 2;
const size_t kCodeStart = 2;

bool StartsWithSeparator(const std::string& text) {
    return text.compare(0, kSeparatorLength, PIPE_SEPARATOR) == 0;
}

}  // namespace

int ParseCommandCode(const char* text) {
    if (text == nullptr) return CMD_NONE;
    std::string request(text);
    if (!StartsWithSeparator(request) || request.size() < 3) return CMD_NONE;
    size_t end = request.find(PIPE_SEPARATOR, kCodeStart);
    std::istringstream code_text(request.substr(kCodeStart, end - kCodeStart));
    code_text.imbue(std::locale::classic());
    int code = 0;
    if (!(code_text >> code)) return CMD_NONE;
    return code;
}

std::vector<std::string> SplitRequestArguments(const char* text, size_t max_count) {
    std::vector<std::string> arguments;
    if (text == nullptr) return arguments;
    std::string request(text);
    size_t separator = request.find(PIPE_SEPARATOR, kCodeStart);
    while (separator != std::string::npos && arguments.size() < max_count) {
        size_t start = separator + kSeparatorLength;
        separator = request.find(PIPE_SEPARATOR, start);
        size_t end = separator == std::string::npos ? request.size() : separator;
        arguments.push_back(request.substr(start, end - start));
    }
    return arguments;
}

std::string MakeQueryReply(const std::string& threat_name) {
    return std::string(REPLY_OK) + PIPE_SEPARATOR + threat_name;
}

bool ParseListReply(const std::string& text, std::vector<ListedFile>* entries) {
    entries->clear();
    if (text == LIST_EMPTY) return true;
    if (!StartsWithSeparator(text)) return false;
    std::vector<std::string> fields;
    size_t start = kSeparatorLength;
    for (;;) {
        size_t separator = text.find(PIPE_SEPARATOR, start);
        fields.push_back(text.substr(start, separator - start));
        if (separator == std::string::npos) break;
        start = separator + kSeparatorLength;
    }
    if (fields.size() % 3 != 0) return false;
    for (size_t i = 0; i < fields.size(); i += 3) {
        const std::string& state = fields[i + 1];
        if (state != "0" && state != "1") return false;
        entries->push_back(ListedFile{fields[i], state == "1", fields[i + 2]});
    }
    return true;
}
