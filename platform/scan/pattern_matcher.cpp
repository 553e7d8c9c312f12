#include "pattern_matcher.h"

#include <deque>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qor_scan {
namespace {
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr size_t kAlphabet = 256;
}  // namespace

PatternMatcher::PatternMatcher(const std::vector<std::vector<uint8_t>>& patterns) {
    BuildTrie(patterns);
    BuildTransitions();
}

void PatternMatcher::BuildTrie(const std::vector<std::vector<uint8_t>>& patterns) {
    m_next.assign(kAlphabet, kNone);
    m_accepts.assign(1, kNone);
    std::set<std::pair<uint8_t, uint8_t>> pairs;
    bool single_byte_pattern = false;
    for (size_t index = 0; index < patterns.size(); ++index) {
        const std::vector<uint8_t>& pattern = patterns[index];
        m_pattern_length.push_back(pattern.size());
        if (pattern.empty()) continue;
        if (pattern.size() == 1) single_byte_pattern = true;
        if (pattern.size() >= 2) pairs.insert({pattern[0], pattern[1]});
        uint32_t state = 0;
        for (uint8_t byte : pattern) {
            size_t slot = state * kAlphabet + byte;
            if (m_next[slot] == kNone) {
                m_next[slot] = static_cast<uint32_t>(m_accepts.size());
                m_accepts.push_back(kNone);
                m_next.resize(m_next.size() + kAlphabet, kNone);  // moves the table
            }
            state = m_next[slot];
        }
        if (m_accepts[state] == kNone) m_accepts[state] = static_cast<uint32_t>(index);
    }
    if (!single_byte_pattern) m_start_pairs.assign(pairs.begin(), pairs.end());
}

// Breadth first, so every state's suffix state is complete before the state itself.
void PatternMatcher::BuildTransitions() {
    std::vector<uint32_t> suffix_state(m_accepts.size(), 0);
    std::deque<uint32_t> queue;
    for (size_t byte = 0; byte < kAlphabet; ++byte) {
        uint32_t& slot = m_next[byte];
        if (slot == kNone) {
            slot = 0;
        } else {
            queue.push_back(slot);
        }
    }
    while (!queue.empty()) {
        uint32_t state = queue.front();
        queue.pop_front();
        uint32_t fail = suffix_state[state];
        if (m_accepts[state] == kNone) m_accepts[state] = m_accepts[fail];
        for (size_t byte = 0; byte < kAlphabet; ++byte) {
            uint32_t& slot = m_next[state * kAlphabet + byte];
            uint32_t via_fail = m_next[fail * kAlphabet + byte] & ~kAcceptBit;
            if (slot == kNone) {
                slot = via_fail;
            } else {
                suffix_state[slot] = via_fail;
                queue.push_back(slot);
            }
        }
    }
    for (uint32_t& slot : m_next) {
        if (m_accepts[slot] != kNone) slot |= kAcceptBit;
    }
    for (size_t byte = 0; byte < kAlphabet; ++byte) {
        m_starts[byte] = m_next[byte] != 0;
        if (m_starts[byte]) m_start_bytes.push_back(static_cast<uint8_t>(byte));
    }
}

#if defined(__SSE2__)
namespace {

// Compares 16 positions at a time with each start byte or pair; worth it while they are few.
constexpr size_t kMaxVectorStartBytes = 4;
constexpr size_t kMaxVectorStartPairs = 4;

// First position from i on where a pattern's first two bytes stand, looking only at positions
// whose next byte is inside the data. *found false: none up to the returned position, where
// fewer than 17 bytes remain.
size_t VectorPairSkip(const uint8_t* data, size_t i, size_t length,
                      const std::vector<std::pair<uint8_t, uint8_t>>& pairs, bool* found) {
    __m128i firsts[kMaxVectorStartPairs];
    __m128i seconds[kMaxVectorStartPairs];
    size_t count = pairs.size();
    for (size_t k = 0; k < count; ++k) {
        firsts[k] = _mm_set1_epi8(static_cast<char>(pairs[k].first));
        seconds[k] = _mm_set1_epi8(static_cast<char>(pairs[k].second));
    }
    *found = false;
    for (; i + 17 <= length; i += 16) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        __m128i hits = _mm_setzero_si128();
        for (size_t k = 0; k < count; ++k) {
            hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(here, firsts[k]),
                                                    _mm_cmpeq_epi8(next, seconds[k])));
        }
        int mask = _mm_movemask_epi8(hits);
        if (mask != 0) {
            *found = true;
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
    return i;
}

size_t VectorSkip(const uint8_t* data, size_t i, size_t length, const std::vector<uint8_t>& bytes) {
    __m128i wanted[kMaxVectorStartBytes];
    size_t count = bytes.size();
    for (size_t k = 0; k < count; ++k) wanted[k] = _mm_set1_epi8(static_cast<char>(bytes[k]));
    for (; i + 16 <= length; i += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        __m128i hits = _mm_cmpeq_epi8(block, wanted[0]);
        for (size_t k = 1; k < count; ++k)
            hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, wanted[k]));
        int mask = _mm_movemask_epi8(hits);
        if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    return i;
}

}  // namespace
#endif

// Most bytes of a clean file leave the automaton in its start state; testing eight of them at a
// time with independent lookups is several times faster than walking the table byte by byte.
// A position whose two bytes begin no pattern can be passed over as well: from the start state
// the automaton could not be more than one byte deep after it, and no pattern is one byte long.
size_t PatternMatcher::SkipToStartByte(const uint8_t* data, size_t from, size_t length) const {
    size_t i = from;
#if defined(__SSE2__)
    if (!m_start_pairs.empty() && m_start_pairs.size() <= kMaxVectorStartPairs) {
        bool found = false;
        i = VectorPairSkip(data, i, length, m_start_pairs, &found);
        if (found) return i;
    } else if (!m_start_bytes.empty() && m_start_bytes.size() <= kMaxVectorStartBytes) {
        i = VectorSkip(data, i, length, m_start_bytes);
        if (i + 16 <= length) return i;
    }
#endif
    while (i + 8 <= length &&
           !(m_starts[data[i]] | m_starts[data[i + 1]] | m_starts[data[i + 2]] |
             m_starts[data[i + 3]] | m_starts[data[i + 4]] | m_starts[data[i + 5]] |
             m_starts[data[i + 6]] | m_starts[data[i + 7]])) {
        i += 8;
    }
    while (i < length && !m_starts[data[i]]) ++i;
    return i;
}

bool PatternMatcher::Feed(Cursor* cursor, const uint8_t* data, size_t length, Match* match) const {
    const uint32_t* next = m_next.data();
    uint32_t state = cursor->state;
    for (size_t i = 0; i < length; ++i) {
        if (state == 0) {
            i = SkipToStartByte(data, i, length);
            if (i == length) break;
        }
        uint32_t entry = next[static_cast<size_t>(state) * kAlphabet + data[i]];
        state = entry & ~kAcceptBit;
        if (entry & kAcceptBit) {
            cursor->state = state;
            cursor->offset += i + 1;
            match->pattern = m_accepts[state];
            match->start = cursor->offset - m_pattern_length[match->pattern];
            return true;
        }
    }
    cursor->state = state;
    cursor->offset += length;
    return false;
}

}  // namespace qor_scan
