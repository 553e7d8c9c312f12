// The engine's signatures: the built-in test signature plus what the text database lists.
//
// Database text, one signature a line; blank lines and lines starting with '#' are ignored:
//   pattern <hex bytes> <threat name>     bytes found anywhere in a file
//   sha256 <64 hex digits> <size> <threat name>
//                                         a whole file of <size> bytes with this SHA-256
// The threat name is the rest of the line (printable ASCII, 1 to 127 characters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sha256.h"

namespace qor_scan {

struct PatternSignature {
    std::vector<uint8_t> bytes;
    std::string threat;
};

struct HashSignature {
    uint64_t size;  // files of other sizes need no hashing
    Sha256Digest digest;
    std::string threat;
};

struct SignatureSet {
    std::vector<PatternSignature> patterns;
    std::vector<HashSignature> hashes;  // sorted by size, then digest
};

// Limits that keep a database from making the matcher's table unreasonably large.
constexpr size_t kMaxPatternLength = 1024;
constexpr size_t kMaxTotalPatternBytes = 64 * 1024;
constexpr size_t kMaxThreatNameLength = 127;

// Parses the database text into *out, with the built-in test signature added first.
// Returns false on the first malformed line and stores its 1-based number in *bad_line.
bool ParseSignatureDatabase(std::string_view text, SignatureSet* out, size_t* bad_line);

// The threat name of the industry's standard anti-virus test file.
extern const char kTestFileThreatName[];

// The test file's 68-byte signature, assembled at run time so that no file of ours carries it.
std::vector<uint8_t> TestFileSignature();

// Whether some hash signature is for files of this size.
bool HasHashSignatureOfSize(const SignatureSet& set, uint64_t size);

// The hash signature for this size and digest, or null.
const HashSignature* FindHashSignature(const SignatureSet& set, uint64_t size,
                                       const Sha256Digest& digest);

}  // namespace qor_scan
