// Framing over a scripted in-memory peer: limits of the length field, piece sizes, messages
// longer than a piece, and a peer that goes away mid-body.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "pipe/pipe_frame.h"

namespace {

// A message pipe end: each Write is recorded as one message; reads take queued messages and
// report kMoreData when a message is longer than the read, as a message-mode pipe does.
class FakePipe : public PipeStream {
public:
    // Holds successful writes only, so its size is also the index of the next write, which Write
    // compares with fail_write_at.
    std::vector<std::string> written;
    std::deque<std::string> incoming;
    // A failed write adds nothing to written, so once this index is reached each later write fails
    // too. The default is never reached.
    size_t fail_write_at = SIZE_MAX;    // index of the write that fails
    uint32_t write_limit = UINT32_MAX;  // most bytes one write moves
    size_t read_offset = 0;             // into the front message

    // A write cut down by write_limit still returns kOk. The caller learns of the short count only
    // from *done and has to go on from there itself.
    PipeIo Write(const void* data, uint32_t size, uint32_t* done) override {
        if (written.size() == fail_write_at) {
            *done = 0;
            return PipeIo::kFailed;
        }
        *done = std::min(size, write_limit);
        written.emplace_back(static_cast<const char*>(data), *done);
        return PipeIo::kOk;
    }

    // Hands out the front message across as many reads as it takes. A 10000-byte message read 4096
    // at a time gives kMoreData at offsets 4096 and 8192, then kOk with the last 1808 bytes.
    PipeIo Read(void* data, uint32_t size, uint32_t* done) override {
        *done = 0;
        if (incoming.empty()) return PipeIo::kFailed;  // peer closed
        const std::string& message = incoming.front();
        *done = static_cast<uint32_t>(std::min<size_t>(size, message.size() - read_offset));
        std::memcpy(data, message.data() + read_offset, *done);
        read_offset += *done;
        // Worked out before pop_front, which destroys the string that message refers to.
        bool more = read_offset < message.size();
        if (!more) {
            incoming.pop_front();
            read_offset = 0;
        }
        return more ? PipeIo::kMoreData : PipeIo::kOk;
    }

    // Takes a signed 64-bit value so that one parameter covers negative and large lengths. The
    // cast wraps -1 to 0xFFFFFFFF, which goes out as four 0xFF bytes.
    void QueueLength(int64_t length) {
        unsigned char field[4];
        EncodeFrameLength(static_cast<uint32_t>(length), field);
        incoming.emplace_back(reinterpret_cast<char*>(field), 4);
    }
};

// Built with an explicit count, because the field usually contains zero bytes that would otherwise
// end the string.
std::string LengthField(uint32_t length) {
    unsigned char field[4];
    EncodeFrameLength(length, field);
    return std::string(reinterpret_cast<char*>(field), 4);
}

struct LengthCase {
    int64_t length;
    FrameResult expected;
};

class FrameLengthLimits : public testing::TestWithParam<LengthCase> {};

TEST_P(FrameLengthLimits, LengthFieldIsCheckedBeforeTheBody) {
    FakePipe pipe;
    pipe.QueueLength(GetParam().length);
    if (GetParam().expected == FrameResult::kOk) {
        pipe.incoming.emplace_back(static_cast<size_t>(GetParam().length), 'x');
    } else {
        pipe.incoming.emplace_back("body that must stay unread");
    }
    // Deliberately stale outputs: the checks for null and 0 below pass only if ReadPipeFrame
    // resets both when it refuses a length. The pointer is never dereferenced.
    char* body = reinterpret_cast<char*>(1);
    uint32_t length = 77;
    EXPECT_EQ(ReadPipeFrame(pipe, &body, &length), GetParam().expected);
    if (GetParam().expected == FrameResult::kOk) {
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(length, GetParam().length);
        // The terminator lies one past the counted bytes, so the buffer must hold at least length
        // + 1.
        EXPECT_EQ(body[length], '\0');
        EXPECT_TRUE(pipe.incoming.empty());
        // On success the buffer belongs to the caller and is released with delete[].
        delete[] body;
    } else {
        EXPECT_EQ(body, nullptr);
        EXPECT_EQ(length, 0u);
        // Only the length message was consumed; the body is still queued, so the refusal came
        // before any read of it.
        EXPECT_EQ(pipe.incoming.size(), 1u);
    }
}

// The accepted range is 1 to 0xA00000 (10485760) inclusive, tested at both edges. -1 has to come
// back as too small rather than too large, which holds only if the field is compared as signed.
INSTANTIATE_TEST_SUITE_P(Limits, FrameLengthLimits,
                         testing::Values(LengthCase{0, FrameResult::kLengthTooSmall},
                                         LengthCase{-1, FrameResult::kLengthTooSmall},
                                         LengthCase{1, FrameResult::kOk},
                                         LengthCase{0xA00000, FrameResult::kOk},
                                         LengthCase{0xA00001, FrameResult::kLengthTooLarge},
                                         LengthCase{0x7FFFFFFF, FrameResult::kLengthTooLarge}));

TEST(FrameLength, IsLittleEndian) {
    EXPECT_EQ(LengthField(0x00A00001), std::string("\x01\x00\xA0\x00", 4));
    const unsigned char negative[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(DecodeFrameLength(negative), -1);
}

TEST(FrameWrite, BodyGoesOutInPiecesOf4096) {
    struct Case {
        size_t body_size;
        std::vector<size_t> pieces;
    };
    for (const Case& c : {Case{1, {1}}, Case{4096, {4096}}, Case{4097, {4096, 1}},
                          Case{8192 + 5, {4096, 4096, 5}}}) {
        FakePipe pipe;
        std::string body(c.body_size, 'b');
        ASSERT_EQ(WritePipeFrame(pipe, body.data(), static_cast<uint32_t>(body.size())),
                  FrameResult::kOk);
        // One extra message for the length field. This must be an ASSERT, since the loop below
        // indexes written by piece.
        ASSERT_EQ(pipe.written.size(), c.pieces.size() + 1) << c.body_size;
        EXPECT_EQ(pipe.written[0], LengthField(static_cast<uint32_t>(c.body_size)));
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(pipe.written[i + 1].size(), c.pieces[i]) << c.body_size;
        }
    }
}

TEST(FrameWrite, ShortWritesAreContinuedFromWhereTheyStopped) {
    FakePipe pipe;
    // The 2500 bytes go out as 1000, 1000 and 500. The alphabet repeats every 26 bytes and 1000 is
    // no multiple of that, so resuming at the wrong offset would change the joined text.
    pipe.write_limit = 1000;
    std::string body;
    for (int i = 0; i < 2500; ++i) body += static_cast<char>('a' + i % 26);
    // The length field itself cannot be written short of 4 bytes here.
    ASSERT_EQ(WritePipeFrame(pipe, body.data(), static_cast<uint32_t>(body.size())),
              FrameResult::kOk);
    std::string sent;
    for (size_t i = 1; i < pipe.written.size(); ++i) sent += pipe.written[i];
    EXPECT_EQ(sent, body);
}

TEST(FrameWrite, FailuresAreToldApart) {
    std::string body(5000, 'b');
    FakePipe length_fails;
    length_fails.fail_write_at = 0;
    EXPECT_EQ(WritePipeFrame(length_fails, body.data(), 5000), FrameResult::kLengthNotWritten);

    FakePipe short_length;
    // Three of the four length bytes are taken with kOk. Unlike a short body write, this is not
    // continued but reported as a failure.
    short_length.write_limit = 3;
    EXPECT_EQ(WritePipeFrame(short_length, body.data(), 5000), FrameResult::kLengthNotWritten);

    FakePipe second_piece_fails;
    // Write 0 is the length, write 1 the first 4096 bytes, write 2 the remaining 904.
    second_piece_fails.fail_write_at = 2;
    EXPECT_EQ(WritePipeFrame(second_piece_fails, body.data(), 5000), FrameResult::kBodyNotWritten);
}

TEST(FrameRead, MessageLongerThanAPieceIsReadWhole) {
    FakePipe pipe;
    std::string body(10000, '\0');
    // A period of 23 does not divide 4096, so a piece stored at the wrong place would show in the
    // comparison.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + i % 23);
    pipe.QueueLength(static_cast<int64_t>(body.size()));
    pipe.incoming.push_back(body);  // one message, read as 4096 + 4096 + 1808 with kMoreData
    char* received = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(ReadPipeFrame(pipe, &received, &length), FrameResult::kOk);
    EXPECT_EQ(std::string(received, length), body);
    delete[] received;
}

TEST(FrameRead, PeerClosingMidBodyRejectsTheMessage) {
    FakePipe pipe;
    pipe.QueueLength(5000);
    // 904 bytes short of the announced 5000: the first read succeeds, and the next finds the queue
    // empty and fails.
    pipe.incoming.emplace_back(4096, 'x');
    char* received = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(ReadPipeFrame(pipe, &received, &length), FrameResult::kBodyNotRead);
    EXPECT_EQ(received, nullptr);
}

TEST(FrameRead, LengthFieldMustArriveWhole) {
    struct Case {
        std::string first_message;
        FrameResult expected;
    };
    // In turn: the read fails, it succeeds with 2 bytes, or it returns 4 bytes with kMoreData
    // because two more follow in the same message.
    for (const Case& c : {Case{"", FrameResult::kLengthNotRead},
                          Case{std::string("\x05\x00", 2), FrameResult::kLengthNotRead},
                          // length and body in one message is not our framing
                          Case{LengthField(2) + "ab", FrameResult::kLengthNotRead}}) {
        FakePipe pipe;
        if (!c.first_message.empty()) pipe.incoming.push_back(c.first_message);
        char* received = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(ReadPipeFrame(pipe, &received, &length), c.expected) << c.first_message.size();
    }
}

TEST(FrameRead, EmbeddedZeroIsKeptButEndsTheString) {
    FakePipe pipe;
    pipe.QueueLength(5);
    // The count of 5 keeps the zero at index 3 and the 'x' after it; without it the string would
    // stop at "%@4".
    pipe.incoming.emplace_back(std::string("%@4\0x", 5));
    char* received = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(ReadPipeFrame(pipe, &received, &length), FrameResult::kOk);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(received[4], 'x');
    EXPECT_STREQ(received, "%@4");
    delete[] received;
}

}  // namespace
