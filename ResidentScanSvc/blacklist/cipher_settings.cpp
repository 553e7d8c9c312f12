#include "cipher_settings.h"

#include <windows.h>

namespace {

class RegistryKey {
public:
    explicit RegistryKey(const char* sub_key) {
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub_key, 0, KEY_QUERY_VALUE, &m_key) !=
            ERROR_SUCCESS) {
            m_key = nullptr;
        }
    }
    ~RegistryKey() {
        if (m_key) RegCloseKey(m_key);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Fills out only with a binary value of exactly `length` bytes.
    void ReadBinary(const char* name, unsigned char* out, DWORD length) const {
        if (!m_key) return;
        unsigned char value[64] = {};
        DWORD type = 0;
        DWORD size = sizeof(value);
        if (RegQueryValueExA(m_key, name, nullptr, &type, value, &size) == ERROR_SUCCESS &&
            type == REG_BINARY && size == length) {
            CopyMemory(out, value, length);
        }
        SecureZeroMemory(value, sizeof(value));
    }

private:
    HKEY m_key = nullptr;
};

}  // namespace

CipherSettings::CipherSettings() {
    RegistryKey settings(CIPHER_SETTINGS_KEY);
    settings.ReadBinary(CIPHER_KEY_VALUE, m_key, KEY_LENGTH);
    settings.ReadBinary(CIPHER_IV_VALUE, m_iv, IV_LENGTH);
}

CipherSettings::~CipherSettings() {
    SecureZeroMemory(m_key, sizeof(m_key));
    SecureZeroMemory(m_iv, sizeof(m_iv));
}
