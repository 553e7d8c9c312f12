#pragma once
// The black list's settings under the service's registry key (Parameters): the list file's
// cipher key and IV, and how much room the overflow archives may take.
//
// Cipher: a missing or malformed value leaves zero bytes, so the list still loads and saves (none
// of its blocks is encrypted). The values are wiped when the object goes; never log them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "settings/svc_setting_reader.h"

constexpr const char* CIPHER_SETTINGS_KEY = SVC_PARAMETERS_KEY_ANSI;
constexpr const char* CIPHER_KEY_VALUE = "CipherKey";
constexpr const char* CIPHER_IV_VALUE = "CipherIv";

// The archives are capped by their total size; a count set by an administrator still applies
// as well, and without it only the size decides. A value outside 1..MAX is brought into range.
constexpr uint32_t MAX_OVERFLOW_ARCHIVES = SVC_OVERFLOW_ARCHIVES_SETTING.maximum;
constexpr uint32_t DEFAULT_OVERFLOW_ARCHIVES = SVC_OVERFLOW_ARCHIVES_SETTING.default_value;
constexpr uint32_t DEFAULT_OVERFLOW_ARCHIVE_MEGABYTES =
    SVC_OVERFLOW_ARCHIVE_MEGABYTES_SETTING.default_value;
constexpr uint32_t MAX_OVERFLOW_ARCHIVE_MEGABYTES = SVC_OVERFLOW_ARCHIVE_MEGABYTES_SETTING.maximum;

// The "OverflowArchives" setting, a DWORD, by policy or local: DEFAULT_OVERFLOW_ARCHIVES when
// missing or of another type (refused, appended to refused when not null), else
// ClampOverflowArchiveLimit of it.
uint32_t ReadOverflowArchiveLimit(std::vector<SvcSettingRefusal>* refused = nullptr);
// The limit brought into 1..MAX_OVERFLOW_ARCHIVES.
constexpr uint32_t ClampOverflowArchiveLimit(uint32_t limit) {
    return limit < 1 ? 1 : (limit > MAX_OVERFLOW_ARCHIVES ? MAX_OVERFLOW_ARCHIVES : limit);
}
// The "OverflowArchiveMegabytes" setting, a DWORD, in bytes, as ReadOverflowArchiveLimit reads
// its own: DEFAULT_OVERFLOW_ARCHIVE_MEGABYTES MiB when missing or of another type, else the
// value brought into 1..MAX_OVERFLOW_ARCHIVE_MEGABYTES MiB.
uint64_t ReadOverflowArchiveByteLimit(std::vector<SvcSettingRefusal>* refused = nullptr);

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
