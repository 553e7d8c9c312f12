/*
 * Parses the command pipe's request texts, and makes and reads the replies that carry a threat
 * name or a single entry. The code is the number between the first separator and the second, and
 * the arguments are found by stepping from separator to separator after it. Both scans work on the
 * caller's text in place and keep nothing between them, so neither has to run first. An entry
 * reply is the success prefix followed by one timed list entry, which is why reading it back can
 * hand the rest to the list parser.
 */
#include "pipe_protocol.h"

#include <cstring>
#include <limits>
#include <utility>

namespace {

const size_t kSeparatorLength = 2;
const size_t kCodeStart = 2;

bool IsClassicSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An int as a stream extraction in the classic locale reads it from [begin, end): leading white
// space skipped, an optional sign, at least one digit, the rest ignored; CMD_NONE when there is
// no number or it does not fit.
int ReadDecimal(const char* begin, const char* end) {
    const char* at = begin;
    while (at != end && IsClassicSpace(*at)) ++at;
    bool negative = at != end && *at == '-';
    if (at != end && (*at == '-' || *at == '+')) ++at;
    if (at == end || *at < '0' || *at > '9') return CMD_NONE;
    // Held wider than int because the negative limit has no positive int: 2147483648 is accepted
    // after a minus sign and refused without one.
    const long long limit = negative ? -static_cast<long long>(std::numeric_limits<int>::min())
                                     : std::numeric_limits<int>::max();
    long long value = 0;
    for (; at != end && *at >= '0' && *at <= '9'; ++at) {
        value = value * 10 + (*at - '0');
        // Tested after each digit, so value stays below about ten times the limit and cannot
        // overflow, however many digits follow.
        if (value > limit) return CMD_NONE;
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace

int ParseCommandCode(const char* text) {
    // Read in place: a request may be megabytes long.
    if (text == nullptr || std::strncmp(text, PIPE_SEPARATOR, kSeparatorLength) != 0 ||
        text[kCodeStart] == '\0') {
        return CMD_NONE;
    }
    const char* code = text + kCodeStart;
    const char* end = std::strstr(code, PIPE_SEPARATOR);
    // In "%@24%@C:\a" the code text is "24"; without a second separator it runs to the end of the
    // text.
    return ReadDecimal(code, end != nullptr ? end : code + std::strlen(code));
}

RequestArgumentReader::RequestArgumentReader(const char* text) : m_separator(nullptr) {
    // The search starts two characters in, which would be past the terminator of a shorter text.
    if (text != nullptr && text[0] != '\0' && text[1] != '\0')
        m_separator = std::strstr(text + kCodeStart, PIPE_SEPARATOR);
}

bool RequestArgumentReader::Next(std::string* argument) {
    if (m_separator == nullptr) return false;
    const char* start = m_separator + kSeparatorLength;
    // Moved on before the argument is copied: null here means this argument is the last and the
    // next call returns false. "%@7%@a%@" gives "a", then an empty argument.
    m_separator = std::strstr(start, PIPE_SEPARATOR);
    argument->assign(start, m_separator != nullptr ? m_separator : start + std::strlen(start));
    return true;
}

std::vector<std::string> SplitRequestArguments(const char* text, size_t max_count) {
    std::vector<std::string> arguments;
    RequestArgumentReader reader(text);
    std::string argument;
    // The count is tested first, so nothing beyond max_count is copied out of the text.
    while (arguments.size() < max_count && reader.Next(&argument))
        arguments.push_back(std::move(argument));
    return arguments;
}

std::string MakeQueryReply(const std::string& threat_name) {
    return std::string(REPLY_OK) + PIPE_SEPARATOR + threat_name;
}

std::string MakeEntryReply(const std::string& listed_path, bool released,
                           const std::string& threat_name, const std::string& detection_time) {
    std::string reply = REPLY_OK;
    AppendListTextEntry(&reply, listed_path, released, threat_name, &detection_time);
    return reply;
}

bool ParseEntryReply(const std::string& reply, ListedFile* entry) {
    const std::string ok = REPLY_OK;
    // A reply shorter than the prefix compares unequal too, so the substr below starts within the
    // text.
    if (reply.compare(0, ok.size(), ok) != 0) return false;
    std::vector<ListedFile> entries;
    if (!ParseListReply(reply.substr(ok.size()), &entries, true) || entries.size() != 1)
        return false;
    *entry = entries[0];
    return true;
}
