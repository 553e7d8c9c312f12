#pragma once
// The black-list file's cipher key and IV, read from the service's registry settings. A missing
// or malformed value leaves zero bytes, so the list still loads and saves (none of its blocks is
// encrypted). The values are wiped when the object goes; never log them.
#include <cstddef>

constexpr const char* CIPHER_SETTINGS_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\QorOAScanner\\Parameters";
constexpr const char* CIPHER_KEY_VALUE = "CipherKey";
constexpr const char* CIPHER_IV_VALUE = "CipherIv";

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
