// Service start helpers and the cipher settings written at installation.
#include <gtest/gtest.h>

#include <vector>

#include "svc_install.h"

namespace {

TEST(StatusPollInterval, TenthOfTheWaitHintBetweenOneAndTenSeconds) {
    const struct {
        DWORD wait_hint;
        DWORD sleep;
    } cases[] = {{0, 1000},     {3000, 1000},    {10000, 1000},   {10010, 1001},
                 {50000, 5000}, {100000, 10000}, {200000, 10000}, {0xFFFFFFFF, 10000}};
    for (const auto& c : cases)
        EXPECT_EQ(SvcStatusPollInterval(c.wait_hint), c.sleep) << c.wait_hint;
}

TEST(StartService, FailsBeforeWaitingOnBadNames) {
    EXPECT_EQ(SvcStartService(nullptr), -1);
    EXPECT_EQ(SvcStartService(L"QorNoSuchServiceHere"), -3);
}

std::vector<BYTE> ReadBinary(const wchar_t* name) {
    std::vector<BYTE> value(64);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(value.size());
    if (RegGetValueW(HKEY_LOCAL_MACHINE, SVC_CIPHER_SETTINGS_KEY, name, RRF_RT_ANY, &type,
                     value.data(), &size) != ERROR_SUCCESS ||
        type != REG_BINARY) {
        return {};
    }
    value.resize(size);
    return value;
}

TEST(CipherSettings, FreshRandomKeyAndIvOfTheirLengths) {
    ASSERT_EQ(SvcWriteCipherSettings(), 0u);
    const std::vector<BYTE> key = ReadBinary(L"CipherKey");
    const std::vector<BYTE> iv = ReadBinary(L"CipherIv");
    ASSERT_EQ(key.size(), SVC_CIPHER_KEY_LENGTH);
    ASSERT_EQ(iv.size(), SVC_CIPHER_IV_LENGTH);
    EXPECT_NE(key, std::vector<BYTE>(SVC_CIPHER_KEY_LENGTH, 0));

    ASSERT_EQ(SvcWriteCipherSettings(), 0u);
    EXPECT_NE(ReadBinary(L"CipherKey"), key);
    EXPECT_NE(ReadBinary(L"CipherIv"), iv);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, SVC_CIPHER_SETTINGS_KEY);
}

}  // namespace
