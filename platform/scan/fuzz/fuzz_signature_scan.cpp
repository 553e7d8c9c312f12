// Database text, a zero byte, then data: the database must parse or be refused cleanly, and the
// automaton's first match must be the one a plain search finds, however the data is chunked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "signature_scanner.h"

namespace {

// End offset of the earliest-ending pattern occurrence, or SIZE_MAX.
size_t EarliestEnd(const qor_scan::SignatureSet& set, const uint8_t* data, size_t size) {
    size_t best = SIZE_MAX;
    for (const qor_scan::PatternSignature& pattern : set.patterns) {
        const uint8_t* found =
            std::search(data, data + size, pattern.bytes.begin(), pattern.bytes.end());
        if (found != data + size) {
            best = std::min(best, static_cast<size_t>(found - data) + pattern.bytes.size());
        }
    }
    return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    const uint8_t* split = static_cast<const uint8_t*>(std::memchr(input, 0, size));
    if (split == nullptr) return 0;
    std::string_view text(reinterpret_cast<const char*>(input), split - input);
    const uint8_t* data = split + 1;
    size_t data_size = size - (split - input) - 1;

    qor_scan::SignatureSet set;
    size_t bad_line = 0;
    if (!qor_scan::ParseSignatureDatabase(text, &set, &bad_line)) return 0;
    qor_scan::CompiledSignatures signatures(set);
    size_t expected_end = EarliestEnd(set, data, data_size);

    // Chunk sizes taken from the data itself, so the fuzzer explores the splits too.
    qor_scan::PatternMatcher::Cursor cursor;
    qor_scan::PatternMatcher::Match match{};
    size_t at = 0;
    bool found = false;
    while (at < data_size && !found) {
        size_t piece = 1 + data[at] % 200;
        piece = std::min(piece, data_size - at);
        found = signatures.Matcher().Feed(&cursor, data + at, piece, &match);
        at += piece;
    }
    if (found != (expected_end != SIZE_MAX)) std::abort();
    if (found) {
        const std::vector<uint8_t>& bytes = set.patterns[match.pattern].bytes;
        if (match.start + bytes.size() != expected_end) std::abort();
        if (!std::equal(bytes.begin(), bytes.end(), data + match.start)) std::abort();
    }
    return 0;
}
