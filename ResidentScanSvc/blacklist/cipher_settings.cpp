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

uint32_t ReadOverflowArchiveLimit(std::vector<SvcSettingRefusal>* refused) {
    return SvcReadDwordSetting(SVC_OVERFLOW_ARCHIVES_SETTING, refused).value;
}

uint64_t ReadOverflowArchiveByteLimit(std::vector<SvcSettingRefusal>* refused) {
    return static_cast<uint64_t>(
               SvcReadDwordSetting(SVC_OVERFLOW_ARCHIVE_MEGABYTES_SETTING, refused).value)
           << 20;
}
