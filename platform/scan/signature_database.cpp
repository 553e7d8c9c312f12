/*
 * Turns the text of a signature database into a SignatureSet and answers hash lookups on that set.
 * Parsing walks the text line by line through string views that shrink from the front, and
 * collects into a local set that replaces the caller's only after the last line has parsed. The
 * hash signatures are then sorted by size and digest, the order on which both lookups rest their
 * binary searches. One running byte count, which includes the built-in test signature, limits the
 * patterns of the whole database.
 */
#include "signature_database.h"

#include <algorithm>
#include <tuple>

namespace qor_scan {

const char kTestFileThreatName[] = "EICAR-Test-File";

std::vector<uint8_t> TestFileSignature() {
    // Kept in pieces on purpose: a whole copy in the binary would be detected by other scanners.
    static const char* const kPieces[] = {"X5O!P%@AP[4\\PZX54(P^)7CC)7}$", "EICAR",
                                          "-STANDARD-ANTIVIRUS-TEST-FILE!", "$H+H*"};
    std::vector<uint8_t> bytes;
    for (const char* piece : kPieces) {
        std::string_view part(piece);
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

namespace {

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, the high one first: "4D" gives 4 * 16 + 13 = 77. Refusing empty and
// odd-length text up front keeps hex[i + 1] in range. After a bad digit *bytes holds the part
// converted so far, so a caller must not use it on failure.
bool ParseHex(std::string_view hex, std::vector<uint8_t>* bytes) {
    if (hex.empty() || hex.size() % 2 != 0) return false;
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = HexDigitValue(hex[i]);
        int low = HexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes->push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

// The carriage return counts as a blank so that trimming also removes it from lines that end in
// CRLF.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Splits off the first blank-separated word of *rest.
std::string_view TakeWord(std::string_view* rest) {
    *rest = TrimBlanks(*rest);
    size_t end = 0;
    while (end < rest->size() && !IsBlank((*rest)[end])) ++end;
    // At the end of the text the word is empty, which ParseHex and ParseSize refuse, so a missing
    // field fails the line.
    std::string_view word = rest->substr(0, end);
    rest->remove_prefix(end);
    return word;
}

bool ParseSize(std::string_view text, uint64_t* size) {
    // Nineteen digits reach at most 9999999999999999999, below 2^64 (about 1.8e19), so the loop
    // cannot overflow.
    if (text.empty() || text.size() > 19) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    *size = value;
    return true;
}

bool IsValidThreatName(std::string_view name) {
    if (name.empty() || name.size() > kMaxThreatNameLength) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Parses one non-comment line into *out; false when it is malformed.
bool ParseLine(std::string_view line, SignatureSet* out, size_t* total_pattern_bytes) {
    std::string_view rest = line;
    std::string_view kind = TakeWord(&rest);
    std::string_view hex = TakeWord(&rest);
    std::vector<uint8_t> bytes;
    if (!ParseHex(hex, &bytes)) return false;
    uint64_t size = 0;
    // Just sha256 lines have a size word; in a pattern line the text after the hex digits already
    // belongs to the threat name. An unknown kind passes here and fails at the end.
    if (kind == "sha256" && !ParseSize(TakeWord(&rest), &size)) return false;
    std::string_view threat = TrimBlanks(rest);
    if (!IsValidThreatName(threat)) return false;
    if (kind == "pattern") {
        if (bytes.size() > kMaxPatternLength) return false;
        *total_pattern_bytes += bytes.size();
        // The count starts at the test signature's 68 bytes, so 64 patterns of the full 1024 bytes
        // no longer fit: 68 + 65536 is over the limit.
        if (*total_pattern_bytes > kMaxTotalPatternBytes) return false;
        out->patterns.push_back({std::move(bytes), std::string(threat)});
        return true;
    }
    if (kind == "sha256") {
        HashSignature hash;
        hash.size = size;
        // The copy below has no bound of its own; the digest must be exactly 32 bytes to fill the
        // array without overrunning it.
        if (bytes.size() != hash.digest.size()) return false;
        std::copy(bytes.begin(), bytes.end(), hash.digest.begin());
        hash.threat = std::string(threat);
        out->hashes.push_back(std::move(hash));
        return true;
    }
    return false;
}

}  // namespace

bool ParseSignatureDatabase(std::string_view text, SignatureSet* out, size_t* bad_line) {
    SignatureSet set;
    std::vector<uint8_t> test_signature = TestFileSignature();
    size_t total_pattern_bytes = test_signature.size();
    set.patterns.push_back({std::move(test_signature), kTestFileThreatName});
    size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        size_t end = text.find('\n');
        // Without a newline, end is npos and substr takes all that remains, so a last line needs
        // no line break.
        std::string_view line = TrimBlanks(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (!ParseLine(line, &set, &total_pattern_bytes)) {
            *bad_line = line_number;
            return false;
        }
    }
    std::sort(set.hashes.begin(), set.hashes.end(),
              [](const HashSignature& a, const HashSignature& b) {
                  return std::tie(a.size, a.digest) < std::tie(b.size, b.digest);
              });
    *out = std::move(set);
    return true;
}

bool HasHashSignatureOfSize(const SignatureSet& set, uint64_t size) {
    // Comparing by size alone is valid because size is the leading sort key.
    auto it =
        std::lower_bound(set.hashes.begin(), set.hashes.end(), size,
                         [](const HashSignature& entry, uint64_t s) { return entry.size < s; });
    return it != set.hashes.end() && it->size == size;
}

const HashSignature* FindHashSignature(const SignatureSet& set, uint64_t size,
                                       const Sha256Digest& digest) {
    auto it = std::lower_bound(set.hashes.begin(), set.hashes.end(), std::tie(size, digest),
                               [](const HashSignature& entry, const auto& key) {
                                   return std::tie(entry.size, entry.digest) < key;
                               });
    // The pointer leads into set.hashes and lasts only while that vector is unchanged. If two
    // signatures share size and digest, which one is found is unspecified, as std::sort does not
    // keep equal elements in order.
    return (it != set.hashes.end() && it->size == size && it->digest == digest) ? &*it : nullptr;
}

}  // namespace qor_scan
