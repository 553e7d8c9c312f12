// A loaded signature set and the scan of one byte stream against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pattern_matcher.h"
#include "sha256.h"
#include "signature_database.h"

namespace qor_scan {

// Immutable once built; shared by every scan.
class CompiledSignatures {
public:
    explicit CompiledSignatures(SignatureSet set);

    const SignatureSet& Set() const { return m_set; }
    const PatternMatcher& Matcher() const { return m_matcher; }

private:
    SignatureSet m_set;
    PatternMatcher m_matcher;
};

struct ScanFinding {
    enum Kind { kClean, kPattern, kHash };
    Kind kind = kClean;
    const std::string* threat = nullptr;  // owned by the signature set
    uint64_t offset = 0;                  // start of a pattern match
};

// Feeds one stream's chunks in order; a pattern match ends the scan early.
class SignatureScan {
public:
    // stream_size, when known, spares the hashing of a stream no hash signature can match.
    SignatureScan(const CompiledSignatures& signatures, bool match_hashes,
                  std::optional<uint64_t> stream_size);

    // False once a pattern has matched; further chunks are not needed.
    bool Feed(const uint8_t* data, size_t length);

    // The finding after the last chunk (or after a pattern match).
    ScanFinding Finish();

private:
    const CompiledSignatures& m_signatures;
    bool m_match_hashes;
    PatternMatcher::Cursor m_cursor;
    Sha256 m_hash;
    ScanFinding m_finding;
};

}  // namespace qor_scan
