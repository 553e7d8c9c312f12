// Cipher settings made good at service start: a missing or malformed value gets a fresh random
// one, a well-formed one is kept, and the key is protected whoever made it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/svc_cipher_settings.h"
// After windows.h, which it needs.
#include <sddl.h>

namespace {

// A registry value as a pair of type and raw bytes, so that the right bytes under the wrong type
// still count as a different value.
struct StoredValue {
    DWORD type;
    std::vector<BYTE> data;
    bool operator==(const StoredValue& other) const {
        return type == other.type && data == other.data;
    }
};

// Stands for "no such value" in both directions: Write skips it, and Read returns it when the
// value cannot be read.
const StoredValue kMissing{REG_NONE, {}};

// A key of the tests' own: the service's real settings are never touched.
constexpr const wchar_t* kTestKey = L"SOFTWARE\\QorOAScannerTests\\CipherSettingsAtStart";

// Any type is accepted and reported, which lets a test see a wrong one. A value longer than the
// 256-byte buffer fails the call and reads as kMissing; the longest one written here is 200 bytes.
StoredValue Read(const wchar_t* name) {
    StoredValue value{REG_NONE, std::vector<BYTE>(256)};
    DWORD size = static_cast<DWORD>(value.data.size());
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kTestKey, name, RRF_RT_ANY | RRF_NOEXPAND, &value.type,
                     value.data.data(), &size) != ERROR_SUCCESS) {
        return kMissing;
    }
    // On success size holds the bytes really read. Without the cut, the unused rest of the buffer
    // would make every comparison fail.
    value.data.resize(size);
    return value;
}

void Write(const wchar_t* name, const StoredValue& value) {
    if (value == kMissing) return;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kTestKey, name, value.type, value.data.data(),
                              static_cast<DWORD>(value.data.size())),
              ERROR_SUCCESS);
}

StoredValue Binary(size_t length, BYTE fill) {
    return {REG_BINARY, std::vector<BYTE>(length, fill)};
}

// Right type and length are not enough: all zeros would be a buffer nobody filled, and all 0x5A
// would be the test's own bytes, such as an overlong IV merely cut to size. A random value has
// practically no chance of being either.
bool IsFreshBinary(const StoredValue& value, size_t length) {
    return value.type == REG_BINARY && value.data.size() == length &&
           value.data != std::vector<BYTE>(length, 0) &&
           value.data != std::vector<BYTE>(length, 0x5A);
}

class CipherSettingsAtStart : public testing::Test {
protected:
    void SetUp() override { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTestKey); }
    void TearDown() override {
        // The child goes first, because RegDeleteKeyW refuses a key that still has subkeys.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTestKey);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QorOAScannerTests");
    }
};

TEST_F(CipherSettingsAtStart, ReplacesWhatIsMissingOrMalformedAndKeepsTheRest) {
    const StoredValue good_key = Binary(SVC_CIPHER_KEY_LENGTH, 0x5A);
    const StoredValue good_iv = Binary(SVC_CIPHER_IV_LENGTH, 0x5A);
    // Its length is that of a good key, so nothing but the type can give it away.
    const StoredValue as_text{REG_SZ, std::vector<BYTE>(SVC_CIPHER_KEY_LENGTH, 'a')};
    // Apart from the first two rows, one value is bad and the other good, which shows that each is
    // judged alone: replacing a key must not touch a good IV, nor the other way round.
    const struct {
        const char* what;
        StoredValue key;
        StoredValue iv;
        bool key_kept;
        bool iv_kept;
    } cases[] = {
        {"both missing", kMissing, kMissing, false, false},
        {"both well formed", good_key, good_iv, true, true},
        {"key one byte short", Binary(SVC_CIPHER_KEY_LENGTH - 1, 0x5A), good_iv, false, true},
        {"key as text of the right size", as_text, good_iv, false, true},
        {"IV longer than any value read back", good_key, Binary(200, 0x5A), true, false},
        {"IV of the key's length", good_key, Binary(SVC_CIPHER_KEY_LENGTH, 0x5A), true, false},
        {"IV missing", good_key, kMissing, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one key. Since Write skips kMissing, a value left by the row before would
        // otherwise pass for this row's own.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTestKey);
        Write(L"CipherKey", c.key);
        Write(L"CipherIv", c.iv);

        ASSERT_EQ(SvcEnsureCipherSettings(kTestKey), 0u);
        const StoredValue key = Read(L"CipherKey");
        const StoredValue iv = Read(L"CipherIv");
        if (c.key_kept) {
            EXPECT_EQ(key, c.key);
        } else {
            EXPECT_TRUE(IsFreshBinary(key, SVC_CIPHER_KEY_LENGTH));
        }
        if (c.iv_kept) {
            EXPECT_EQ(iv, c.iv);
        } else {
            EXPECT_TRUE(IsFreshBinary(iv, SVC_CIPHER_IV_LENGTH));
        }
    }
}

std::wstring KeyAccessText() {
    HKEY key = nullptr;
    // READ_CONTROL is all that reading the access list takes. The bracketed texts returned on
    // failure can equal no descriptor string, so a failed read fails the comparison and shows its
    // cause.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, READ_CONTROL, &key) != ERROR_SUCCESS) {
        return L"(not opened)";
    }
    std::vector<BYTE> descriptor(4096);
    DWORD size = static_cast<DWORD>(descriptor.size());
    const LONG read = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor.data(), &size);
    // Closed before the result is looked at, so that both ways out leave no handle open.
    RegCloseKey(key);
    wchar_t* text = nullptr;
    if (read != ERROR_SUCCESS ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        return L"(not read)";
    }
    std::wstring result(text);
    // The converter allocates the text with LocalAlloc, so it is copied first and then released
    // here.
    LocalFree(text);
    return result;
}

TEST_F(CipherSettingsAtStart, ProtectsAKeyThatEveryoneCouldRead) {
    PSECURITY_DESCRIPTOR open_to_all = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:(A;OICI;KA;;;WD)", SDDL_REVISION_1, &open_to_all, nullptr));
    // Security attributes count only when a key is created, not when it is opened; SetUp has
    // removed the key, so this one really starts with full access for Everyone.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), open_to_all, FALSE};
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              &attributes, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    LocalFree(open_to_all);

    ASSERT_EQ(SvcEnsureCipherSettings(kTestKey), 0u);
    // The whole text is compared: P means nothing is inherited from the parent, and SYSTEM and
    // Administrators are the only entries. A leftover entry for Everyone would fail here.
    EXPECT_EQ(KeyAccessText(), L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)");
    EXPECT_TRUE(IsFreshBinary(Read(L"CipherKey"), SVC_CIPHER_KEY_LENGTH));
}

}  // namespace
