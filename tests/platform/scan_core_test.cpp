// The signature scanner's parts, without the DLL around them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex_text.h"
#include "pattern_matcher.h"
#include "sha256.h"
#include "signature_database.h"
#include "signature_scanner.h"

namespace qor_scan {
namespace {

using qor_platform_test::HexOf;
using qor_platform_test::HexOfBytes;

std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Hashes the text in pieces of the given length, so one input can be checked against different
// splits. The piece must not be zero, or the loop would never advance. An empty text makes no
// Update call at all, which tests Final on a fresh hash.
Sha256Digest DigestOf(const std::string& text, size_t piece) {
    Sha256 hash;
    for (size_t at = 0; at < text.size(); at += piece) {
        // The last piece may be shorter: 1000 bytes in pieces of 63 make 15 full pieces and one of
        // 55.
        size_t length = std::min(piece, text.size() - at);
        hash.Update(reinterpret_cast<const uint8_t*>(text.data()) + at, length);
    }
    return hash.Final();
}

TEST(Sha256Test, KnownDigestsWhateverThePieceSize) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The lengths exercise the padding. Empty input is padding alone, and 56 bytes plus the marker
    // byte and the 8-byte length come to 65, one more than a block, so the padding spills into a
    // second block. 1000 bytes are 15 blocks and 40 bytes over.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000, 'a'),
         "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const Case& c : cases) {
        // Pieces of 1 fill a block byte by byte, 63 makes later pieces straddle block ends, 64
        // matches the block size, and 1000 passes each input whole.
        for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}}) {
            EXPECT_EQ(HexOfBytes(DigestOf(c.input, piece)), c.digest)
                << "input length " << c.input.size() << ", pieces of " << piece;
        }
    }
}

// Pattern is the index in the list given to the matcher, and start counts from the beginning of
// the stream, not of the piece. Both mean something only when found is true.
struct FeedResult {
    bool found;
    size_t pattern;
    uint64_t start;
};

// Feeds the text in pieces of `piece` bytes until the first match.
FeedResult FeedInPieces(const PatternMatcher& matcher, const std::string& text, size_t piece) {
    // The cursor carries a partly matched pattern from one piece to the next, so it must live as
    // long as the stream and be new for each text.
    PatternMatcher::Cursor cursor;
    PatternMatcher::Match match{};
    const uint8_t* data = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t at = 0; at < text.size(); at += piece) {
        if (matcher.Feed(&cursor, data + at, std::min(piece, text.size() - at), &match)) {
            return {true, match.pattern, match.start};
        }
    }
    return {false, 0, 0};
}

TEST(PatternMatcherTest, FindsFirstMatchWhereverChunksSplitTheStream) {
    // Overlapping patterns, one inside another, and prefixes that fail part way.
    PatternMatcher matcher({Bytes("hers"), Bytes("she"), Bytes("his"), Bytes("abcabd")});
    struct Case {
        std::string text;
        bool found;
        size_t pattern;
        uint64_t start;
    };
    const std::string filler(40, '.');
    // The match that ends first wins. In "ushers", "she" covers offsets 1 to 3 and "hers" 2 to 5,
    // so pattern 1 at offset 1 is reported. In the second row "his" starts after 40 dots and "hi
    // ", at 43.
    const Case cases[] = {
        {"ushers", true, 1, 1},  // "she" ends before "hers"
        {filler + "hi his", true, 2, 43},
        {"abcabcabd", true, 3, 3},  // needs the suffix link after "abcab" fails
        {"hershe", true, 0, 0},
        {filler + "abcab" + filler, false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{16}, size_t{1000}}) {
            FeedResult result = FeedInPieces(matcher, c.text, piece);
            EXPECT_EQ(result.found, c.found) << c.text << " in pieces of " << piece;
            // Without a match on both sides the other fields are only zeros, and comparing them
            // would add misleading failures.
            if (c.found && result.found) {
                EXPECT_EQ(result.pattern, c.pattern) << c.text;
                EXPECT_EQ(result.start, c.start) << c.text << " in pieces of " << piece;
            }
        }
    }
}

TEST(PatternMatcherTest, ManyStartBytesAndMatchesAtEveryAlignment) {
    // More start bytes than the vector search handles, and matches at every offset of a block.
    PatternMatcher few({Bytes("QZ"), Bytes("XY")});
    // Six different first bytes here against two in the other matcher. "XY" has index 1 in both,
    // so both must give the same answer.
    PatternMatcher many(
        {Bytes("QZ"), Bytes("XY"), Bytes("A1"), Bytes("B2"), Bytes("C3"), Bytes("D4")});
    // Forty offsets put the match at each position of a 16-byte or 32-byte block, and across the
    // block ends.
    for (size_t offset = 0; offset < 40; ++offset) {
        std::string text = std::string(offset, '-') + "XY" + std::string(20, '-');
        for (const PatternMatcher* matcher : {&few, &many}) {
            // The piece is larger than the longest text, 39 + 2 + 20 bytes, so each text goes in
            // with a single Feed call.
            FeedResult result = FeedInPieces(*matcher, text, 1 << 20);
            ASSERT_TRUE(result.found) << "offset " << offset;
            EXPECT_EQ(result.start, offset);
        }
    }
}

TEST(SignatureDatabaseTest, ParsesSignaturesAndNamesTheFirstBadLine) {
    const std::string hash(64, 'a');
    struct Case {
        std::string text;
        bool ok;
        size_t bad_line;
        size_t patterns;  // including the built-in test signature
        size_t hashes;
    };
    // Lines are counted from 1, so "bogus" after one good line gives 2. The second row shows that
    // comments, empty lines, blank lines and a CRLF ending are accepted. The last two rows exceed
    // their limits by exactly one, a byte of pattern (two hex digits) and a character of name.
    const Case cases[] = {
        {"", true, 0, 1, 0},
        {"# comment\n\n  \npattern 414243 Some.Threat Name\r\nsha256 " + hash + " 12 H\n", true, 0,
         2, 1},
        {"pattern 414243 A\nbogus 00 B\n", false, 2, 0, 0},
        {"pattern 41424 A\n", false, 1, 0, 0},                     // odd hex
        {"pattern 4142zz A\n", false, 1, 0, 0},                    // not hex
        {"pattern 414243\n", false, 1, 0, 0},                      // no threat name
        {"sha256 " + hash.substr(2) + " 12 A\n", false, 1, 0, 0},  // short digest
        {"sha256 " + hash + " A\n", false, 1, 0, 0},               // no size
        {"pattern " + std::string(2 * (kMaxPatternLength + 1), '4') + " A\n", false, 1, 0, 0},
        {"pattern 41 " + std::string(kMaxThreatNameLength + 1, 'n') + "\n", false, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SignatureSet set;
        size_t bad_line = 0;
        EXPECT_EQ(ParseSignatureDatabase(c.text, &set, &bad_line), c.ok) << c.text;
        // The counts are compared only for accepted text and the line number only for rejected
        // text; the fields a row does not use are zero.
        if (c.ok) {
            EXPECT_EQ(set.patterns.size(), c.patterns) << c.text;
            EXPECT_EQ(set.hashes.size(), c.hashes) << c.text;
        } else {
            EXPECT_EQ(bad_line, c.bad_line) << c.text;
        }
    }
}

TEST(SignatureDatabaseTest, ThreatNameKeepsInnerBlanks) {
    SignatureSet set;
    size_t bad_line = 0;
    ASSERT_TRUE(ParseSignatureDatabase("pattern 41 Two  Words \n", &set, &bad_line));
    // Back() reaches the parsed entry because the built-in signature does not come last. The
    // trailing blank is dropped while the double blank inside stays.
    EXPECT_EQ(set.patterns.back().threat, "Two  Words");
}

class SignatureScanTest : public ::testing::Test {
protected:
    static CompiledSignatures Build(const std::string& text) {
        SignatureSet set;
        size_t bad_line = 0;
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(ParseSignatureDatabase(text, &set, &bad_line));
        return CompiledSignatures(std::move(set));
    }

    // Runs one complete scan with a single Feed. The scan object is gone when the finding is used,
    // so the threat pointer has to lead to something that outlives it; callers that read the name
    // keep the compiled signatures alive meanwhile.
    static ScanFinding Scan(const CompiledSignatures& signatures, const std::string& data,
                            bool hashes, std::optional<uint64_t> size) {
        SignatureScan scan(signatures, hashes, size);
        scan.Feed(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        return scan.Finish();
    }
};

TEST_F(SignatureScanTest, TellsPatternHashAndCleanApart) {
    const std::string hashed = "hashed file content\n";
    const std::string db = "pattern " + HexOf("needle") + " Pattern.Threat\nsha256 " +
                           HexOfBytes(DigestOf(hashed, 64)) + " " + std::to_string(hashed.size()) +
                           " Hash.Threat\n";
    CompiledSignatures signatures = Build(db);
    const std::vector<uint8_t> test_file = TestFileSignature();
    const std::string test_text(test_file.begin(), test_file.end());
    struct Case {
        std::string data;
        bool hashes;
        ScanFinding::Kind kind;
        const char* threat;
    };
    // The same content is a hash match or clean depending on the hashes flag alone. One more byte
    // changes both size and digest, while the CRLF after the test signature does not hide a
    // pattern.
    const Case cases[] = {
        {"a needle in it", true, ScanFinding::kPattern, "Pattern.Threat"},
        {test_text + "\r\n", true, ScanFinding::kPattern, kTestFileThreatName},
        {hashed, true, ScanFinding::kHash, "Hash.Threat"},
        {hashed, false, ScanFinding::kClean, nullptr},
        {hashed + "x", true, ScanFinding::kClean, nullptr},
        {"nothing here", true, ScanFinding::kClean, nullptr},
    };
    for (const Case& c : cases) {
        ScanFinding finding = Scan(signatures, c.data, c.hashes, c.data.size());
        EXPECT_EQ(finding.kind, c.kind) << c.data;
        if (c.threat != nullptr) {
            // Fatal, because the next line dereferences the pointer.
            ASSERT_NE(finding.threat, nullptr);
            EXPECT_EQ(*finding.threat, c.threat);
        } else {
            EXPECT_EQ(finding.threat, nullptr);
        }
    }
}

TEST_F(SignatureScanTest, HashMatchesOnlyTheFilesOwnSize) {
    const std::string hashed = "twelve bytes";
    // The size in the database is wrong on purpose: the signature then never matches.
    CompiledSignatures signatures =
        Build("sha256 " + HexOfBytes(DigestOf(hashed, 64)) + " 13 Hash.Threat\n");
    // The digest is right, but the content has 12 bytes and the entry says 13.
    EXPECT_EQ(Scan(signatures, hashed, true, hashed.size()).kind, ScanFinding::kClean);
    // With no size given there is no match either, although the digest of the bytes fed is the
    // listed one.
    EXPECT_EQ(Scan(signatures, hashed, true, std::nullopt).kind, ScanFinding::kClean);
}

}  // namespace
}  // namespace qor_scan
