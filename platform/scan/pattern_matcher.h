// Finds any of a set of byte patterns in a stream fed in chunks (an Aho-Corasick automaton
// expanded to a full transition table, so each byte costs one table lookup).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qor_scan {

class PatternMatcher {
public:
    // Position in a stream; a match that spans two chunks is still found.
    struct Cursor {
        uint32_t state = 0;
        uint64_t offset = 0;  // bytes fed so far
    };

    struct Match {
        size_t pattern;  // index into the constructor's list
        uint64_t start;  // stream offset of the match's first byte
    };

    // Empty patterns are never reported.
    explicit PatternMatcher(const std::vector<std::vector<uint8_t>>& patterns);

    // Feeds the next chunk; true and *match at the first match that ends in it. After a match
    // the cursor stands just behind it.
    bool Feed(Cursor* cursor, const uint8_t* data, size_t length, Match* match) const;

private:
    static constexpr uint32_t kAcceptBit = 0x80000000u;

    void BuildTrie(const std::vector<std::vector<uint8_t>>& patterns);
    void BuildTransitions();
    // Index of the first byte from `from` on that can start a pattern, or `length`.
    size_t SkipToStartByte(const uint8_t* data, size_t from, size_t length) const;

    std::vector<uint32_t> m_next;     // state * 256 + byte -> next state, kAcceptBit if it accepts
    std::vector<uint32_t> m_accepts;  // state -> index of a pattern ending there
    uint8_t m_starts[256];            // 1 for a byte that leaves the start state
    std::vector<uint8_t> m_start_bytes;  // the bytes marked in m_starts
    // The distinct first two bytes of the patterns; empty when a pattern is one byte long.
    std::vector<std::pair<uint8_t, uint8_t>> m_start_pairs;
    std::vector<size_t> m_pattern_length;
};

}  // namespace qor_scan
