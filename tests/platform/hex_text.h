// Hex text of bytes, as the signature database writes patterns and hashes.
#pragma once

#include <string>

namespace qor_platform_test {

// Any container of bytes (a digest, a vector); not a string literal, whose zero would count.
template <typename Bytes>
std::string HexOfBytes(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (auto value : bytes) {
        const unsigned char byte = static_cast<unsigned char>(value);
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

inline std::string HexOf(const std::string& text) { return HexOfBytes(text); }

}  // namespace qor_platform_test
