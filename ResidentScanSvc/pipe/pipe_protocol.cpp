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
