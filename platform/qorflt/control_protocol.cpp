/*
 * Turns control requests and replies into tab-separated lines and back. Encoders put a keyword
 * first and join the rest; parsers split the line, then choose a layout by keyword and exact field
 * count. Parsers fill a local value and move it out only at the end, so a rejected line leaves the
 * caller's object untouched.
 */
#include "control_protocol.h"

#include <cstdlib>
#include <vector>

namespace qor_fltsim {
namespace {

constexpr char kAccess[] = "ACCESS";
constexpr char kDriveRoot[] = "DRIVE-ROOT";
constexpr char kCancel[] = "CANCEL";
constexpr char kScannerStop[] = "SCANNER-STOP";
constexpr char kOk[] = "OK";
constexpr char kError[] = "ERROR";

// Drops one line feed, then one carriage return, and keeps empty fields. The result holds at least
// one field, even for an empty line, so callers may read fields[0] unchecked. The views point into
// the caller's line and must not outlive it.
std::vector<std::string_view> SplitFields(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (;;) {
        size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

// Base 0 lets the text choose its notation: "0x10" gives 16 and "010" gives 8. The end check
// rejects trailing characters and embedded zero bytes. An overflowing number saturates at the
// 64-bit limit, which the 32-bit ranges used below then refuse.
bool ParseInteger(std::string_view text, int64_t low, int64_t high, int64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    std::string copy(text);
    char* end = nullptr;
    long long parsed = std::strtoll(copy.c_str(), &end, 0);
    if (end != copy.c_str() + copy.size() || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

bool ParseUnsigned32(std::string_view text, uint32_t* value) {
    int64_t parsed = 0;
    if (!ParseInteger(text, 0, UINT32_MAX, &parsed)) return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

bool ParseSigned32(std::string_view text, int32_t* value) {
    int64_t parsed = 0;
    if (!ParseInteger(text, INT32_MIN, INT32_MAX, &parsed)) return false;
    *value = static_cast<int32_t>(parsed);
    return true;
}

// The first field must not be empty, since its tab would be lost; later ones may be. An access
// request without a process becomes "ACCESS", "0", "" and the path, with two tabs in a row, and
// still splits into four fields.
std::string JoinFields(std::initializer_list<std::string_view> fields) {
    std::string line;
    for (std::string_view field : fields) {
        if (!line.empty()) line += '\t';
        line += field;
    }
    return line + '\n';
}

}  // namespace

std::string EncodeRequest(const ControlRequest& request) {
    switch (request.kind) {
        case RequestKind::kAccess:
            return JoinFields(
                {kAccess, std::to_string(request.flags), request.process, request.path});
        case RequestKind::kDriveRoot:
            return JoinFields(
                {kDriveRoot, request.drive_letter, std::to_string(request.drive_number)});
        case RequestKind::kCancel:
            return JoinFields({kCancel, std::to_string(request.thread_index)});
        case RequestKind::kScannerStop:
            return JoinFields({kScannerStop, std::to_string(request.flags)});
    }
    return std::string();
}

bool ParseRequest(std::string_view line, ControlRequest* request) {
    std::vector<std::string_view> fields = SplitFields(line);
    ControlRequest parsed;
    if (fields[0] == kAccess && fields.size() == 4) {
        parsed.kind = RequestKind::kAccess;
        parsed.process = std::string(fields[2]);
        parsed.path = std::string(fields[3]);
        // An empty process is accepted, an empty path is not.
        if (!ParseUnsigned32(fields[1], &parsed.flags) || parsed.path.empty()) return false;
    } else if (fields[0] == kDriveRoot && fields.size() == 3) {
        parsed.kind = RequestKind::kDriveRoot;
        parsed.drive_letter = std::string(fields[1]);
        if (parsed.drive_letter.size() != 1 || !ParseSigned32(fields[2], &parsed.drive_number)) {
            return false;
        }
    } else if (fields[0] == kCancel && fields.size() == 2) {
        parsed.kind = RequestKind::kCancel;
        if (!ParseUnsigned32(fields[1], &parsed.thread_index)) return false;
    } else if (fields[0] == kScannerStop && fields.size() == 2) {
        parsed.kind = RequestKind::kScannerStop;
        if (!ParseUnsigned32(fields[1], &parsed.flags)) return false;
    } else {
        return false;
    }
    *request = std::move(parsed);
    return true;
}

std::string EncodeAccessReply(int32_t verdict, bool allowed, std::string_view how) {
    return JoinFields({kOk, std::to_string(verdict), allowed ? "1" : "0", how});
}

std::string EncodeValueReply(int32_t value) { return JoinFields({kOk, std::to_string(value)}); }

std::string EncodeErrorReply(std::string_view message) { return JoinFields({kError, message}); }

// True means the line was well formed, not that the request succeeded: an ERROR line also returns
// true, with ok left false. For an access, "OK", "0", "1", "cached" gives value 0, allowed true
// and how "cached"; for another kind the same four fields are rejected.
bool ParseReply(std::string_view line, RequestKind kind, ControlReply* reply) {
    std::vector<std::string_view> fields = SplitFields(line);
    ControlReply parsed;
    if (fields[0] == kError && fields.size() == 2) {
        parsed.error = std::string(fields[1]);
    } else if (fields[0] == kOk && kind == RequestKind::kAccess && fields.size() == 4) {
        parsed.ok = true;
        if (!ParseSigned32(fields[1], &parsed.value) || (fields[2] != "0" && fields[2] != "1")) {
            return false;
        }
        parsed.allowed = fields[2] == "1";
        parsed.how = std::string(fields[3]);
    } else if (fields[0] == kOk && kind != RequestKind::kAccess && fields.size() == 2) {
        parsed.ok = true;
        if (!ParseSigned32(fields[1], &parsed.value)) return false;
    } else {
        return false;
    }
    *reply = std::move(parsed);
    return true;
}

}  // namespace qor_fltsim
