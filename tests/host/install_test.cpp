// Service start helpers and the cipher settings written at installation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../blacklist/saved_registry_value.h"
#include "win_handles.h"
#include "host/svc_install.h"

namespace {

TEST(StatusPollInterval, TenthOfTheWaitHintBetweenOneAndTenSeconds) {
    // The cases sit on both sides of each limit. A hint of 0 still sleeps 1000 ms, so polling
    // never spins; 10010 gives 1001, which shows a plain tenth with no rounding to seconds;
    // 0xFFFFFFFF would give over 119 hours and is held at 10000.
    const struct {
        DWORD wait_hint;
        DWORD sleep;
    } cases[] = {{0, 1000},     {3000, 1000},    {10000, 1000},   {10010, 1001},
                 {50000, 5000}, {100000, 10000}, {200000, 10000}, {0xFFFFFFFF, 10000}};
    for (const auto& c : cases)
        EXPECT_EQ(SvcStatusPollInterval(c.wait_hint), c.sleep) << c.wait_hint;
}

// A null name and a service that does not exist give different codes, so a caller can tell them
// apart.
TEST(StartService, FailsBeforeWaitingOnBadNames) {
    EXPECT_EQ(SvcStartService(nullptr), -1);
    EXPECT_EQ(SvcStartService(L"QorNoSuchServiceHere"), -3);
}

// One outcome of a removal: stopped and delete_error are what the faked steps answer, the other
// fields what the removal must then print, do and return. A delete_error of 0 is success.
struct RemoveCase {
    const char* name;
    bool stopped;
    DWORD delete_error;
    std::string out;
    bool source_removed;
    int exit_code;
};

TEST(Remove, TellsWhatHappenedAndKeepsTheEventSourceOfARunningService) {
    // The event source goes only when the service has both stopped and been deleted, because Event
    // Viewer needs the source to show the texts of what a running service still logs. A deletion
    // that merely waits for the stop also exits with 1, so a script does not take the service for
    // gone.
    const RemoveCase cases[] = {
        {"stopped", true, 0, "Service deleted successfully\n", true, 0},
        {"still running after the wait", false, 0,
         "Service marked for deletion, but it is still running: it goes when it stops\n", false, 1},
        {"stopped, delete refused", true, 5, "DeleteService failed (5)\n", false, 1},
        {"still running, delete refused", false, 5, "DeleteService failed (5)\n", false, 1},
    };
    for (const RemoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool source_removed = false;
        // The steps are plain functions, so the test reaches no real service. They capture by
        // reference and run only within this pass of the loop.
        SvcRemoveSteps steps;
        steps.stop = [&] { return c.stopped; };
        steps.delete_service = [&] { return c.delete_error; };
        steps.remove_event_source = [&] {
            source_removed = true;
            return 0;
        };
        std::string out;
        EXPECT_EQ(SvcRemoveService(steps, &out), c.exit_code);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(source_removed, c.source_removed);
    }
}

// Reads a cipher setting back, or gives an empty vector if it is missing, longer than 64 bytes or
// not REG_BINARY. An empty result fails the length checks of the caller.
std::vector<BYTE> ReadBinary(const wchar_t* name) {
    std::vector<BYTE> value(64);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(value.size());
    if (RegGetValueW(HKEY_LOCAL_MACHINE, SVC_CIPHER_SETTINGS_KEY, name, RRF_RT_ANY, &type,
                     value.data(), &size) != ERROR_SUCCESS ||
        type != REG_BINARY) {
        return {};
    }
    // The call has put the true length into size; the unused rest of the buffer must go before
    // lengths and contents are compared.
    value.resize(size);
    return value;
}

TEST(CipherSettings, FreshRandomKeyAndIvOfTheirLengths) {
    RegistryKey settings;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, SVC_CIPHER_SETTINGS_KEY, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, settings.Out(), nullptr),
              ERROR_SUCCESS);
    // Declared after settings, so both are destroyed before it, while the key object they were
    // given still exists.
    SavedRegistryValue saved_key(settings.Get(), "CipherKey");
    SavedRegistryValue saved_iv(settings.Get(), "CipherIv");
    ASSERT_EQ(SvcWriteCipherSettings(), 0u);
    const std::vector<BYTE> key = ReadBinary(L"CipherKey");
    const std::vector<BYTE> iv = ReadBinary(L"CipherIv");
    ASSERT_EQ(key.size(), SVC_CIPHER_KEY_LENGTH);
    ASSERT_EQ(iv.size(), SVC_CIPHER_IV_LENGTH);
    EXPECT_NE(key, std::vector<BYTE>(SVC_CIPHER_KEY_LENGTH, 0));

    // A second write must replace both values: a key or IV that stayed the same would mean that
    // existing or fixed values are used instead of fresh ones.
    ASSERT_EQ(SvcWriteCipherSettings(), 0u);
    EXPECT_NE(ReadBinary(L"CipherKey"), key);
    EXPECT_NE(ReadBinary(L"CipherIv"), iv);
}

}  // namespace
