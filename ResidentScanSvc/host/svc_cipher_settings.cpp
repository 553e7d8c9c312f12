#include "svc_cipher_settings.h"

#include <bcrypt.h>
#include <sddl.h>

#include "win_handles.h"

namespace {

// Secret material: wiped before the stack frame goes.
template <size_t N>
class SecretBytes {
public:
    SecretBytes() = default;
    // SecureZeroMemory is used because the compiler may drop a plain memset on memory about to go
    // out of scope.
    ~SecretBytes() { SecureZeroMemory(m_bytes, N); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    BYTE* Data() { return m_bytes; }
    static constexpr DWORD Size() { return N; }

private:
    BYTE m_bytes[N] = {};
};

// Full control for the local system account and administrators, nobody else, no inheritance.
constexpr const wchar_t* CIPHER_KEY_SDDL = L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)";

template <size_t N>
DWORD WriteRandomValue(HKEY key, const wchar_t* name) {
    SecretBytes<N> value;
    const NTSTATUS status =
        BCryptGenRandom(nullptr, value.Data(), value.Size(), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // The status is an NTSTATUS, while the callers return Win32 codes, so a general one is given
    // in its place.
    if (!BCRYPT_SUCCESS(status)) return ERROR_GEN_FAILURE;
    return static_cast<DWORD>(RegSetValueExW(key, name, 0, REG_BINARY, value.Data(), value.Size()));
}

// Looks at the type and size only, so the secret is never read here.
bool IsWellFormed(HKEY key, const wchar_t* name, size_t length) {
    DWORD type = 0;
    DWORD size = 0;
    return RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
           type == REG_BINARY && size == length;
}

DWORD WriteSettings(const wchar_t* key_path, bool keep_well_formed) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(CIPHER_KEY_SDDL, SDDL_REVISION_1,
                                                              descriptor.Out(), nullptr)) {
        return GetLastError();
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.Get(), FALSE};
    RegistryKey key;
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE | WRITE_DAC, &attributes,
                                  key.Out(), nullptr);
    if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);

    const bool keep_key =
        keep_well_formed && IsWellFormed(key.Get(), SVC_CIPHER_KEY_VALUE, SVC_CIPHER_KEY_LENGTH);
    const bool keep_iv =
        keep_well_formed && IsWellFormed(key.Get(), SVC_CIPHER_IV_VALUE, SVC_CIPHER_IV_LENGTH);
    if (keep_key && keep_iv) return 0;
    // A key made before by anyone else may let others read what is written next.
    result = RegSetKeySecurity(key.Get(), DACL_SECURITY_INFORMATION, descriptor.Get());
    if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
    if (!keep_key) {
        const DWORD error = WriteRandomValue<SVC_CIPHER_KEY_LENGTH>(key.Get(), SVC_CIPHER_KEY_VALUE);
        if (error != 0) return error;
    }
    return keep_iv ? 0 : WriteRandomValue<SVC_CIPHER_IV_LENGTH>(key.Get(), SVC_CIPHER_IV_VALUE);
}

}  // namespace

DWORD SvcWriteCipherSettings() { return WriteSettings(SVC_CIPHER_SETTINGS_KEY, false); }

DWORD SvcEnsureCipherSettings(const wchar_t* key_path) {
    const DWORD error = WriteSettings(key_path, true);
    // Set only after WriteSettings has returned, because releasing its descriptor and key may
    // change the last error.
    SetLastError(error);
    return error;
}
