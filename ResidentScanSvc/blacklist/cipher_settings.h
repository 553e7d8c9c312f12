#pragma once
// The black list's settings under the service's registry key (Parameters): the list file's
// cipher key and IV, and how many overflow archives are kept.
//
// Cipher: a missing or malformed value leaves zero bytes, so the list still loads and saves (none
// of its blocks is encrypted). The values are wiped when the object goes; never log them.
#include <cstddef>
#include <cstdint>

constexpr const char* CIPHER_SETTINGS_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\QorOAScanner\\Parameters";
constexpr const char* CIPHER_KEY_VALUE = "CipherKey";
constexpr const char* CIPHER_IV_VALUE = "CipherIv";
constexpr const char* OVERFLOW_ARCHIVES_VALUE = "OverflowArchives";

// Archives kept when the setting is missing; a value outside 1..MAX is brought into that range.
constexpr uint32_t DEFAULT_OVERFLOW_ARCHIVES = 10;
constexpr uint32_t MAX_OVERFLOW_ARCHIVES = 1000;

// The "OverflowArchives" setting, a DWORD: DEFAULT_OVERFLOW_ARCHIVES when missing or of another
// type, else ClampOverflowArchiveLimit of it.
uint32_t ReadOverflowArchiveLimit();
// The limit brought into 1..MAX_OVERFLOW_ARCHIVES.
constexpr uint32_t ClampOverflowArchiveLimit(uint32_t limit) {
    return limit < 1 ? 1 : (limit > MAX_OVERFLOW_ARCHIVES ? MAX_OVERFLOW_ARCHIVES : limit);
}

class CipherSettings {
public:
    static constexpr size_t KEY_LENGTH = 32;
    static constexpr size_t IV_LENGTH = 16;

    CipherSettings();
    ~CipherSettings();
    CipherSettings(const CipherSettings&) = delete;
    CipherSettings& operator=(const CipherSettings&) = delete;

    const unsigned char* Key() const { return m_key; }
    const unsigned char* Iv() const { return m_iv; }

private:
    unsigned char m_key[KEY_LENGTH] = {};
    unsigned char m_iv[IV_LENGTH] = {};
};
