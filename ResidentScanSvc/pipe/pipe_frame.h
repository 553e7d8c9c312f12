#pragma once
// Framing shared by both ends of our pipes: a 4-byte little-endian length (1 to
// PIPE_FRAME_MAX_LENGTH), then the body, written and read in pieces of PIPE_FRAME_PIECE bytes.
// Works over any PipeStream, so it carries no Windows dependency.
#include <cstdint>

constexpr uint32_t PIPE_FRAME_MAX_LENGTH = 0xA00000;
constexpr uint32_t PIPE_FRAME_PIECE = 4096;

enum class PipeIo {
    kOk,
    kMoreData,  // a read got the first part of a longer pipe message
    kFailed,
};

// One end of a message pipe; every Write becomes one pipe message.
class PipeStream {
public:
    virtual ~PipeStream() = default;
    virtual PipeIo Write(const void* data, uint32_t size, uint32_t* written) = 0;
    virtual PipeIo Read(void* data, uint32_t size, uint32_t* read) = 0;
};

enum class FrameResult {
    kOk,
    kLengthNotWritten,
    kBodyNotWritten,
    kLengthNotRead,
    kLengthTooSmall,
    kLengthTooLarge,
    kNoMemory,
    kBodyNotRead,
};

// Writes the length field as one message and the body in pieces.
FrameResult WritePipeFrame(PipeStream& stream, const char* body, uint32_t length);
// On kOk *body is a new[] buffer of *length bytes followed by a zero byte; otherwise *body is
// null and *length 0.
FrameResult ReadPipeFrame(PipeStream& stream, char** body, uint32_t* length);

void EncodeFrameLength(uint32_t length, unsigned char out[4]);
// The length field as the signed number it is sent as.
int32_t DecodeFrameLength(const unsigned char in[4]);
