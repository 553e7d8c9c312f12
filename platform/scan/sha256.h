// SHA-256 of a byte stream, fed in pieces; small enough that the engine needs no crypto library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qor_scan {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void Update(const uint8_t* data, size_t length);
    // Ends the stream; the object must not be fed again afterwards.
    Sha256Digest Final();

private:
    void Compress(const uint8_t* block);

    std::array<uint32_t, 8> m_state;
    std::array<uint8_t, 64> m_block;
    size_t m_block_used;
    uint64_t m_total_bytes;
};

}  // namespace qor_scan
