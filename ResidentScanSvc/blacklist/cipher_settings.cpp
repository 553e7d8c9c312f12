/*
 * Reads the settings from the local machine's registry, opening the key afresh for each
 * CipherSettings object and each limit, so a later read sees a changed value. SettingsKey reports
 * a missing key, a wrong type and a wrong size alike as nothing read, and its callers then keep
 * zero bytes or a default.
 */
#include "cipher_settings.h"

#include <windows.h>

#include "win_handles.h"

namespace {

class SettingsKey {
public:
    explicit SettingsKey(const char* sub_key) {
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub_key, 0, KEY_QUERY_VALUE, m_key.Out()) !=
            ERROR_SUCCESS) {
            m_key.Release();  // what a failed call left there is no key
        }
    }

    // Fills out only with a binary value of exactly `length` bytes.
    void ReadBinary(const char* name, unsigned char* out, DWORD length) const {
        if (!m_key.IsValid()) return;
        // Larger than either length asked for, so a value that is somewhat too long is read and
        // then refused by its size; a still longer one makes the query fail.
        unsigned char value[64] = {};
        DWORD type = 0;
        DWORD size = sizeof(value);
        if (RegQueryValueExA(m_key.Get(), name, nullptr, &type, value, &size) == ERROR_SUCCESS &&
            type == REG_BINARY && size == length) {
            CopyMemory(out, value, length);
        }
        // Wipes the copy on the stack, also when the value was refused; a plain memset here could
        // be optimized away.
        SecureZeroMemory(value, sizeof(value));
    }

    // False unless a DWORD value was read.
    bool ReadDword(const char* name, DWORD* out) const {
        if (!m_key.IsValid()) return false;
        DWORD type = 0;
        DWORD size = sizeof(*out);
        return RegQueryValueExA(m_key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(out),
                                &size) == ERROR_SUCCESS &&
               type == REG_DWORD && size == sizeof(*out);
    }

private:
    RegistryKey m_key;
};

}  // namespace

CipherSettings::CipherSettings() {
    SettingsKey settings(CIPHER_SETTINGS_KEY);
    settings.ReadBinary(CIPHER_KEY_VALUE, m_key, KEY_LENGTH);
    settings.ReadBinary(CIPHER_IV_VALUE, m_iv, IV_LENGTH);
}

CipherSettings::~CipherSettings() {
    SecureZeroMemory(m_key, sizeof(m_key));
    SecureZeroMemory(m_iv, sizeof(m_iv));
}

uint32_t ReadOverflowArchiveLimit() {
    SettingsKey settings(CIPHER_SETTINGS_KEY);
    DWORD value = 0;
    if (!settings.ReadDword(OVERFLOW_ARCHIVES_VALUE, &value)) return DEFAULT_OVERFLOW_ARCHIVES;
    return ClampOverflowArchiveLimit(value);
}

uint64_t ReadOverflowArchiveByteLimit() {
    SettingsKey settings(CIPHER_SETTINGS_KEY);
    DWORD value = DEFAULT_OVERFLOW_ARCHIVE_MEGABYTES;
    if (!settings.ReadDword(OVERFLOW_ARCHIVE_MEGABYTES_VALUE, &value)) {
        // Set again because a failed read may have overwritten it.
        value = DEFAULT_OVERFLOW_ARCHIVE_MEGABYTES;
    }
    if (value < 1) value = 1;
    if (value > MAX_OVERFLOW_ARCHIVE_MEGABYTES) value = MAX_OVERFLOW_ARCHIVE_MEGABYTES;
    // Widened before the shift: 65536 MiB is 2 to the power 36 and would not fit in 32 bits.
    return static_cast<uint64_t>(value) << 20;
}
