#pragma once
// Request texts of the command pipe: "%@<code>" followed by arguments, each introduced by "%@".
// Parsing only; what the commands do lives with the black list's users.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The list reply's text, ListedFile and ParseListReply.
#include "blacklist/list_text.h"

constexpr const char* PIPE_SEPARATOR = "%@";
static_assert(std::string_view(PIPE_SEPARATOR) == LIST_TEXT_SEPARATOR,
              "the list reply separates its fields as requests do");

enum CommandCode {
    CMD_NONE = -1,  // the code text is not a number, or the text does not parse
    CMD_RELEASE = 2,
    CMD_BLOCK = 3,
    CMD_LIST = 4,
    CMD_SCAN_DELETE = 5,
    CMD_QUERY = 6,
    CMD_ADD = 7,
    CMD_RESERVED = 8,
    CMD_REMOVE = 9,
    // Asked by newer clients only (qorctl); the suite's clients never send them, so the replies
    // to codes 2 to 9 stay as they were.
    CMD_LIST_TIMED = 24,   // the timed list text
    CMD_QUERY_ENTRY = 26,  // one path's entry: REPLY_NOT_LISTED or MakeEntryReply
};

// The decimal number of the code text, read as a stream extraction reads an int (leading white
// space skipped, trailing characters ignored), or CMD_NONE.
int ParseCommandCode(const char* text);
// The arguments after the code, one at a time: a request of a million short arguments is never
// held as a million strings. Reads the text in place, which must outlive the reader.
class RequestArgumentReader {
public:
    explicit RequestArgumentReader(const char* text);
    // False when no argument is left; otherwise *argument is the next one. An argument may be
    // empty, the last one runs to the end of the text.
    bool Next(std::string* argument);

private:
    const char* m_separator;
};

// Up to max_count arguments after the code, as RequestArgumentReader reads them; empty when no
// separator follows the code.
std::vector<std::string> SplitRequestArguments(const char* text, size_t max_count);

// Reply texts.
constexpr const char* REPLY_OK = "%@0";
constexpr const char* REPLY_FAILED = "%@1";
std::string MakeQueryReply(const std::string& threat_name);
// The entry query's answer for a path without an entry; "%@1" stays a refusal.
constexpr const char* REPLY_NOT_LISTED = "%@NULL";
// "%@0" and the entry as the timed list text holds it, under the spelling the list keeps.
std::string MakeEntryReply(const std::string& listed_path, bool released,
                           const std::string& threat_name, const std::string& detection_time);
// Reads an entry reply; false for any other text.
bool ParseEntryReply(const std::string& reply, ListedFile* entry);
