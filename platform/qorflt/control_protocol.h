// Messages of the simulated driver's control pipe: one request line and one reply line per
// connection, UTF-8, fields separated by tabs, ended by a line feed (see README.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor_fltsim {

constexpr size_t kMaxLineLength = 64 * 1024;

enum class RequestKind { kAccess, kDriveRoot, kCancel, kScannerStop };

struct ControlRequest {
    RequestKind kind = RequestKind::kAccess;
    uint32_t flags = 0;         // access: request flags; scanner stop: its flags
    std::string process;        // access: accessing process image, may be empty
    std::string path;           // access: the file
    std::string drive_letter;   // drive root: one character
    int32_t drive_number = -1;  // drive root: negative means "use the letter"
    uint32_t thread_index = 0;  // cancel
};

// How an access was answered.
constexpr char kHowScanned[] = "scanned";
constexpr char kHowCached[] = "cached";
constexpr char kHowTrusted[] = "trusted";
constexpr char kHowTooLarge[] = "too-large";
constexpr char kHowNoScanner[] = "no-scanner";

struct ControlReply {
    bool ok = false;
    int32_t value = 0;     // access: the verdict (0 when nothing was scanned); else the result
    bool allowed = false;  // access only
    std::string how;       // access only
    std::string error;     // when !ok
};

// The encoders return the line with its line feed; fields must not hold tabs or line feeds.
std::string EncodeRequest(const ControlRequest& request);
bool ParseRequest(std::string_view line, ControlRequest* request);

std::string EncodeAccessReply(int32_t verdict, bool allowed, std::string_view how);
std::string EncodeValueReply(int32_t value);
std::string EncodeErrorReply(std::string_view message);
// kind tells access replies (four fields) from the others.
bool ParseReply(std::string_view line, RequestKind kind, ControlReply* reply);

}  // namespace qor_fltsim
