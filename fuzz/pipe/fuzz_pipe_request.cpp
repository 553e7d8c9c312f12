// Arbitrary bytes as a request text and as the bytes arriving on a pipe: parsing must not fault,
// must read the code as a stream extraction does, the arguments must rebuild the text they came
// from, and a frame read must survive a round trip.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "pipe/pipe_frame.h"
#include "pipe/pipe_protocol.h"

namespace {

// Serves the input as pipe messages. The first byte picks the shape: bit 0 set sends the whole
// rest as one message; otherwise a 4-byte message (the length field) comes first, then the rest
// in messages of 1 + (first byte >> 1) * 37 bytes.
class InputPipe : public PipeStream {
public:
    InputPipe(const uint8_t* data, size_t size) {
        if (size == 0) return;
        const uint8_t* rest = data + 1;
        size_t left = size - 1;
        if (data[0] & 1) {
            m_messages.emplace_back(reinterpret_cast<const char*>(rest), left);
            return;
        }
        size_t field = std::min<size_t>(left, 4);
        m_messages.emplace_back(reinterpret_cast<const char*>(rest), field);
        size_t piece = 1 + (data[0] >> 1) * 37;
        for (size_t offset = field; offset < left; offset += piece) {
            m_messages.emplace_back(reinterpret_cast<const char*>(rest) + offset,
                                    std::min(piece, left - offset));
        }
    }

    PipeIo Write(const void*, uint32_t size, uint32_t* written) override {
        *written = size;
        return PipeIo::kOk;
    }

    PipeIo Read(void* data, uint32_t size, uint32_t* read) override {
        *read = 0;
        if (m_next >= m_messages.size()) return PipeIo::kFailed;
        const std::string& message = m_messages[m_next];
        size_t take = std::min<size_t>(size, message.size() - m_offset);
        std::memcpy(data, message.data() + m_offset, take);
        m_offset += take;
        *read = static_cast<uint32_t>(take);
        if (m_offset < message.size()) return PipeIo::kMoreData;
        ++m_next;
        m_offset = 0;
        return PipeIo::kOk;
    }

private:
    std::vector<std::string> m_messages;
    size_t m_next = 0;
    size_t m_offset = 0;
};

// Replays bytes written by WritePipeFrame, one write per message.
class ReplayPipe : public PipeStream {
public:
    std::vector<std::string> messages;
    size_t next = 0;

    PipeIo Write(const void* data, uint32_t size, uint32_t* written) override {
        messages.emplace_back(static_cast<const char*>(data), size);
        *written = size;
        return PipeIo::kOk;
    }
    PipeIo Read(void* data, uint32_t size, uint32_t* read) override {
        *read = 0;
        if (next >= messages.size()) return PipeIo::kFailed;
        const std::string& message = messages[next++];
        if (message.size() > size) std::abort();  // pieces never exceed what the reader asks
        std::memcpy(data, message.data(), message.size());
        *read = static_cast<uint32_t>(message.size());
        return PipeIo::kOk;
    }
};

// The code as a stream extraction reads it, which ParseCommandCode does in place.
int StreamCode(const std::string& text) {
    if (text.compare(0, 2, "%@") != 0 || text.size() < 3) return CMD_NONE;
    size_t end = text.find("%@", 2);
    std::istringstream code_text(text.substr(2, end == std::string::npos ? end : end - 2));
    code_text.imbue(std::locale::classic());
    int code = 0;
    return code_text >> code ? code : CMD_NONE;
}

void CheckParsing(const std::string& text) {
    int code = ParseCommandCode(text.c_str());
    if (code != StreamCode(text)) std::abort();
    if (code != CMD_NONE && text.compare(0, 2, "%@") != 0) std::abort();
    std::vector<std::string> arguments = SplitRequestArguments(text.c_str(), SIZE_MAX);
    size_t first = text.find("%@", 2);
    if (arguments.empty() != (first == std::string::npos)) std::abort();
    if (!arguments.empty()) {
        std::string rebuilt;
        for (const std::string& argument : arguments) rebuilt += "%@" + argument;
        if (rebuilt != text.substr(first)) std::abort();
        for (const std::string& argument : arguments) {
            if (argument.find("%@") != std::string::npos) std::abort();
        }
    }
    std::vector<ListedFile> entries;
    ParseListReply(text, &entries);
}

void CheckFrame(const uint8_t* data, size_t size) {
    InputPipe input(data, size);
    char* body = nullptr;
    uint32_t length = 0;
    if (ReadPipeFrame(input, &body, &length) != FrameResult::kOk) {
        if (body != nullptr || length != 0) std::abort();
        return;
    }
    if (length < 1 || length > PIPE_FRAME_MAX_LENGTH || body[length] != '\0') std::abort();
    ReplayPipe replay;
    if (WritePipeFrame(replay, body, length) != FrameResult::kOk) std::abort();
    char* again = nullptr;
    uint32_t again_length = 0;
    if (ReadPipeFrame(replay, &again, &again_length) != FrameResult::kOk ||
        again_length != length || std::memcmp(again, body, length) != 0) {
        std::abort();
    }
    delete[] again;
    delete[] body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    CheckParsing(std::string(bytes.c_str()));  // the text ends at its first zero byte
    CheckFrame(data, size);
    return 0;
}
