#pragma once
// Tests that must change a value under the service's real settings key put it back as it was,
// so that running them on a machine with the service installed leaves its settings intact.
#include <windows.h>

// A value as it was at construction (or its absence), restored at destruction.
class SavedRegistryValue {
public:
    SavedRegistryValue(HKEY key, const char* name) : m_key(key), m_name(name) {
        DWORD size = sizeof(m_data);
        m_present =
            RegQueryValueExA(m_key, m_name, nullptr, &m_type, m_data, &size) == ERROR_SUCCESS;
        m_size = size;
    }
    ~SavedRegistryValue() {
        if (m_present) {
            RegSetValueExA(m_key, m_name, 0, m_type, m_data, m_size);
        } else {
            RegDeleteValueA(m_key, m_name);
        }
        SecureZeroMemory(m_data, sizeof(m_data));
    }
    SavedRegistryValue(const SavedRegistryValue&) = delete;
    SavedRegistryValue& operator=(const SavedRegistryValue&) = delete;

private:
    HKEY m_key;
    const char* m_name;
    bool m_present = false;
    DWORD m_type = 0;
    BYTE m_data[256] = {};
    DWORD m_size = 0;
};
