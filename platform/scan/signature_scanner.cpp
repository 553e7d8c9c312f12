/*
 * Scans a stream chunk by chunk: each chunk goes through the pattern matcher and, while nothing
 * has matched, into a running SHA-256 that is looked up at the end. A pattern match settles the
 * finding and makes the hash irrelevant. The scan refers to the compiled signatures without owning
 * them, and its finding points at their threat names, so they must outlive both.
 */
#include "signature_scanner.h"

#include <utility>

namespace qor_scan {
namespace {

// Keeps the order of set.patterns, because Feed uses the matcher's pattern number as an index into
// that vector.
std::vector<std::vector<uint8_t>> PatternBytes(const SignatureSet& set) {
    std::vector<std::vector<uint8_t>> bytes;
    bytes.reserve(set.patterns.size());
    for (const PatternSignature& pattern : set.patterns) bytes.push_back(pattern.bytes);
    return bytes;
}

}  // namespace

CompiledSignatures::CompiledSignatures(SignatureSet set)
    : m_set(std::move(set)), m_matcher(PatternBytes(m_set)) {}

SignatureScan::SignatureScan(const CompiledSignatures& signatures, bool match_hashes,
                             std::optional<uint64_t> stream_size)
    : m_signatures(signatures),
      m_match_hashes(match_hashes && !signatures.Set().hashes.empty() &&
                     (!stream_size || HasHashSignatureOfSize(signatures.Set(), *stream_size))) {}

bool SignatureScan::Feed(const uint8_t* data, size_t length) {
    if (m_finding.kind != ScanFinding::kClean) return false;
    PatternMatcher::Match match;
    if (m_signatures.Matcher().Feed(&m_cursor, data, length, &match)) {
        m_finding.kind = ScanFinding::kPattern;
        m_finding.threat = &m_signatures.Set().patterns[match.pattern].threat;
        m_finding.offset = match.start;
        return false;
    }
    if (m_match_hashes) m_hash.Update(data, length);
    return true;
}

ScanFinding SignatureScan::Finish() {
    if (m_finding.kind == ScanFinding::kClean && m_match_hashes) {
        const HashSignature* hash =
            FindHashSignature(m_signatures.Set(), m_cursor.offset, m_hash.Final());
        if (hash != nullptr) {
            m_finding.kind = ScanFinding::kHash;
            m_finding.threat = &hash->threat;
        }
        // Final may run once; with the flag cleared, a second Finish returns the stored finding.
        m_match_hashes = false;
    }
    return m_finding;
}

}  // namespace qor_scan
