/*
 * Sends and receives one length-prefixed body over a PipeStream. The writer sends the length field
 * first and then the body in bounded pieces; the reader checks the length before it allocates,
 * then collects pieces until the announced total is there. Both ends stop at the first failure and
 * tell by the result whether the length or the body was lost.
 */
#include "pipe_frame.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

void EncodeFrameLength(uint32_t length, unsigned char out[4]) {
    // Lowest byte first on any host: 4660 (0x1234) becomes 34 12 00 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(length >> (8 * i));
}

int32_t DecodeFrameLength(const unsigned char in[4]) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in[i]) << (8 * i);
    // Lengths from 0x80000000 up come out negative, so the reader's check for less than 1 refuses
    // them.
    return static_cast<int32_t>(value);
}

FrameResult WritePipeFrame(PipeStream& stream, const char* body, uint32_t length) {
    unsigned char field[4];
    EncodeFrameLength(length, field);
    uint32_t written = 0;
    if (stream.Write(field, sizeof field, &written) != PipeIo::kOk || written != sizeof field) {
        return FrameResult::kLengthNotWritten;
    }
    uint32_t sent = 0;
    while (sent < length) {
        // A body of 10000 bytes goes out as 4096, 4096 and 1808.
        uint32_t piece = std::min(length - sent, PIPE_FRAME_PIECE);
        // A write that moves nothing would repeat forever.
        if (stream.Write(body + sent, piece, &written) != PipeIo::kOk || written == 0) break;
        // Capped at the piece, so sent never passes length and the unsigned subtraction above
        // cannot wrap.
        sent += std::min(written, piece);
    }
    return sent == length ? FrameResult::kOk : FrameResult::kBodyNotWritten;
}

FrameResult ReadPipeFrame(PipeStream& stream, char** body, uint32_t* length) {
    *body = nullptr;
    *length = 0;
    unsigned char field[4] = {};
    uint32_t got = 0;
    // A short field would leave part of the length undefined.
    if (stream.Read(field, sizeof field, &got) != PipeIo::kOk || got != sizeof field) {
        return FrameResult::kLengthNotRead;
    }
    int32_t announced = DecodeFrameLength(field);
    if (announced < 1) return FrameResult::kLengthTooSmall;
    if (static_cast<uint32_t>(announced) > PIPE_FRAME_MAX_LENGTH) {
        return FrameResult::kLengthTooLarge;
    }
    uint32_t total = static_cast<uint32_t>(announced);
    // One byte more for the closing zero; the length limit keeps the sum from overflowing.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[total + 1]);
    if (!buffer) return FrameResult::kNoMemory;
    std::memset(buffer.get(), 0, total + 1);

    uint32_t received = 0;
    while (received < total) {
        uint32_t piece = std::min(total - received, PIPE_FRAME_PIECE);
        // kMoreData is progress too: the next read gets the rest of that message.
        if (stream.Read(buffer.get() + received, piece, &got) == PipeIo::kFailed) break;
        received += std::min(got, piece);
    }
    if (received != total) return FrameResult::kBodyNotRead;
    *body = buffer.release();
    *length = total;
    return FrameResult::kOk;
}
