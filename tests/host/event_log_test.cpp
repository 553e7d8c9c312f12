// Event texts, entry types, and the event source's registry key.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "eventlog/svc_event_log.h"
#include "host/svc_event_source.h"
#include "win_handles.h"

namespace {

struct TextCase {
    std::wstring message;
    DWORD last_error;
    std::wstring expected;
};

TEST(EventText, MessageThenBracketedLastErrorCutAt255) {
    // At 300 characters the message alone passes the limit, so the bracketed code is lost
    // entirely.
    const std::wstring long_message(300, L'x');
    // Leaves 5 of the 255 characters: the code's " [12345]" needs 8, so " [123" is what remains,
    // without a closing bracket.
    const std::wstring near_limit(250, L'y');
    const TextCase cases[] = {
        {L"Stopping pipe server", 0, L"Stopping pipe server [0]"},
        {L"Start Listening 5", 1063, L"Start Listening 5 [1063]"},
        {L"", 5, L" [5]"},
        // Codes above INT_MAX print as negative numbers.
        {L"m", 0xC0000005, L"m [-1073741819]"},
        {long_message, 2, long_message.substr(0, 255)},
        {near_limit, 12345, near_limit + L" [123"},
    };
    for (const auto& c : cases) {
        const std::wstring text = SvcFormatEventText(c.message.c_str(), c.last_error);
        EXPECT_EQ(text, c.expected) << c.message.size() << " characters";
        EXPECT_LE(text.size(), SVC_EVENT_TEXT_MAX);
    }
}

TEST(EventText, EntryTypeFollowsTheId) {
    // The plain numbers show that the type comes from known ids and not from the severity bits:
    // 0x80000003 carries the warning bits and 0xC0000002 the error bits, yet both give
    // EVENTLOG_SUCCESS.
    const struct {
        DWORD id;
        WORD type;
    } cases[] = {{SVC_EVENT_SUCCESS, EVENTLOG_SUCCESS},
                 {SVC_EVENT_WARNING, EVENTLOG_WARNING_TYPE},
                 {SVC_EVENT_ERROR, EVENTLOG_ERROR_TYPE},
                 {0, EVENTLOG_SUCCESS},
                 {0x80000003, EVENTLOG_SUCCESS},
                 {0xC0000002, EVENTLOG_SUCCESS},
                 {SVC_EVENT_ENGINE_FAULT, EVENTLOG_ERROR_TYPE},
                 {SVC_EVENT_ENGINES_DEGRADED, EVENTLOG_ERROR_TYPE},
                 {SVC_EVENT_ENGINES_RESTORED, EVENTLOG_INFORMATION_TYPE},
                 {SVC_EVENT_ENGINE_LIBRARY_RELOADED, EVENTLOG_WARNING_TYPE}};
    for (const auto& c : cases) EXPECT_EQ(SvcEventTypeForId(c.id), c.type) << std::hex << c.id;
}

// Any failure to open counts as "no key", a denied access included.
bool SourceKeyExists() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SVC_EVENT_SOURCE_KEY, 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// The tests work on the key that SVC_EVENT_SOURCE_KEY names, not on a scratch one, and each leaves
// it removed. The result is ignored in TearDown because a test may already have removed the key.
class EventSource : public testing::Test {
protected:
    void TearDown() override { SvcRemoveEventSource(); }
};

TEST_F(EventSource, RegistersMessageFileBesideTheProgram) {
    // Nothing here creates that program: the message file's path is made from the text of the
    // program's path alone.
    ASSERT_EQ(SvcRegisterEventSourceFor(L"C:\\Program Files\\Qor\\ResidentScanSvc.exe"), 0);

    wchar_t path[MAX_PATH] = {};
    DWORD type = 0;
    DWORD size = sizeof(path);
    // RRF_NOEXPAND keeps the value as stored; for a REG_EXPAND_SZ the call would otherwise expand
    // the text and report REG_SZ.
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, SVC_EVENT_SOURCE_KEY, L"EventMessageFile",
                           RRF_RT_ANY | RRF_NOEXPAND, &type, path, &size),
              ERROR_SUCCESS);
    const std::wstring expected = L"C:\\Program Files\\Qor\\msg_defs.dll";
    EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(std::wstring(path), expected);
    // The stored size is in bytes and includes the terminator: 33 characters and one more make 68
    // bytes.
    EXPECT_EQ(size, (expected.size() + 1) * sizeof(wchar_t));

    DWORD types = 0;
    // The call before left the string's size in here, so it is set anew for the DWORD.
    size = sizeof(types);
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, SVC_EVENT_SOURCE_KEY, L"TypesSupported",
                           RRF_RT_REG_DWORD, nullptr, &types, &size),
              ERROR_SUCCESS);
    // Error (1), warning (2) and information (4) together.
    EXPECT_EQ(types, 7u);
}

TEST_F(EventSource, FailedRegistrationLeavesNoKey) {
    // The folder is 3 + 245 = 248 characters; with the 13 of "\msg_defs.dll" that makes 261, more
    // than MAX_PATH even before the terminator. The other row's path has no folder at all, which
    // fails a step earlier.
    const std::wstring folder_too_long = L"C:\\" + std::wstring(MAX_PATH - 15, L'd');
    const struct {
        std::wstring program_path;
        int step;
    } cases[] = {
        {L"ResidentScanSvc.exe", 2},
        {folder_too_long + L"\\ResidentScanSvc.exe", 3},
    };
    for (const auto& c : cases) {
        // A good registration comes first so that there is a key to lose: a failed one must also
        // take away what an earlier one left.
        ASSERT_EQ(SvcRegisterEventSourceFor(L"C:\\Qor\\ResidentScanSvc.exe"), 0);
        EXPECT_EQ(SvcRegisterEventSourceFor(c.program_path.c_str()), c.step);
        EXPECT_FALSE(SourceKeyExists()) << "step " << c.step;
    }
}

TEST_F(EventSource, MessageFilePathFillingTheBufferExactlyStillFits) {
    // Folder + "\msg_defs.dll" + terminator == MAX_PATH.
    const std::wstring folder = L"C:\\" + std::wstring(MAX_PATH - 1 - 13 - 3, L'd');
    // The folder is 3 + 243 = 246 characters, and 246 + 13 + 1 = 260. The short "\a.exe" keeps the
    // program's own path at 252, so only the path made from it touches the limit.
    EXPECT_EQ(SvcRegisterEventSourceFor((folder + L"\\a.exe").c_str()), 0);
}

TEST_F(EventSource, RemoveReportsAMissingKey) {
    ASSERT_EQ(SvcRegisterEventSourceFor(L"C:\\Qor\\ResidentScanSvc.exe"), 0);
    EXPECT_EQ(SvcRemoveEventSource(), 0);
    EXPECT_FALSE(SourceKeyExists());
    // The first removal took the key, so the second finds none and says so instead of reporting
    // success.
    EXPECT_EQ(SvcRemoveEventSource(), -1);
}

}  // namespace

namespace {

// The message file beside the programs renders each event id as its one insertion string.
class MessageFile : public testing::Test {
protected:
    void SetUp() override {
        wchar_t path[MAX_PATH];
        const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
        ASSERT_GT(length, 0u);
        std::wstring file(path, length);
        // Cutting after the last backslash keeps the separator, so the file name can be appended
        // directly.
        file = file.substr(0, file.rfind(L'\\') + 1) + L"msg_defs.dll";
        // Loaded as data: none of the library's code runs, and its message table can still be
        // read.
        m_module.Reset(LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
        // A fatal failure in SetUp keeps the test body from running, so Render is not called
        // without a module.
        ASSERT_TRUE(m_module.IsValid()) << "msg_defs.dll beside the test program";
    }
    void TearDown() override { m_module.Reset(); }

    // The rendered text, or empty when the id is not defined.
    std::wstring Render(DWORD id, const wchar_t* insertion) { return Render(id, {insertion}); }
    std::wstring Render(DWORD id, std::initializer_list<const wchar_t*> insertions) {
        wchar_t buffer[512] = {};
        // Room for eight insertions, and the callers pass five at most. The unused places stay
        // zero.
        DWORD_PTR arguments[8] = {};
        size_t n = 0;
        for (const wchar_t* insertion : insertions) {
            arguments[n++] = reinterpret_cast<DWORD_PTR>(insertion);
        }
        // With FORMAT_MESSAGE_ARGUMENT_ARRAY the last parameter is an array of pointer-sized
        // values and no real va_list, hence the cast. For an id the table lacks the call returns
        // 0, which makes the result empty.
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, m_module.Get(), id, 0,
            buffer, 512, reinterpret_cast<va_list*>(arguments));
        return std::wstring(buffer, length);
    }

    LibraryModule m_module;
};

TEST_F(MessageFile, DefinesTheThreeIdsWithOneInsertionString) {
    for (DWORD id : {SVC_EVENT_SUCCESS, SVC_EVENT_WARNING, SVC_EVENT_ERROR}) {
        // The line break at the end comes from the message table, not from the insertion.
        EXPECT_EQ(Render(id, L"Stopping pipe server [0]"), L"Stopping pipe server [0]\r\n")
            << std::hex << id;
    }
    // The lookup takes the full 32-bit id, severity bits included, so a bare 2 is not the warning.
    EXPECT_EQ(Render(2, L"x"), L"") << "only the warning severity defines code 2";
}

// Each field is an insertion string of its own, in the order the service gives them.
TEST_F(MessageFile, DefinesTheIdsWithFieldsInTheirOrder) {
    const struct {
        DWORD id;
        const wchar_t* expected;
    } cases[] = {
        {SVC_EVENT_DETECTION,
         L"Threat T found in C:\\f: the file is blocked (verdict 2). "
         L"Accessing process: unknown.\r\n"},
        {SVC_EVENT_DENIED_UNLISTED,
         L"Access to C:\\f was denied without a black-list entry "
         L"(verdict 2), threat T. Accessing process: unknown.\r\n"},
        {SVC_EVENT_DETECTIONS_SUPPRESSED,
         L"C:\\f detection events suppressed in the last minute\r\n"},
        {SVC_EVENT_EVENTS_LOST, L"C:\\f events were not written: the event queue was full\r\n"},
        {SVC_EVENT_RELEASED,
         L"Released over the command pipe: C:\\f (result T), by process 2, "
         L"account unknown.\r\n"},
        {SVC_EVENT_BLOCKED,
         L"Blocked again over the command pipe: C:\\f (result T), by process "
         L"2, account unknown.\r\n"},
        {SVC_EVENT_ADDED,
         L"Added to the black list over the command pipe: C:\\f with threat T "
         L"(result 2), by process unknown, account D\\u.\r\n"},
        {SVC_EVENT_REMOVED,
         L"Removed from the black list over the command pipe: C:\\f (result "
         L"T), by process 2, account unknown.\r\n"},
        {SVC_EVENT_SCAN_DELETED,
         L"Scanned and deleted over the command pipe: C:\\f (result T), "
         L"by process 2, account unknown.\r\n"},
        {SVC_EVENT_LIST_OVERFLOW,
         L"Quarantine overflow: C:\\f entries moved to the archive T.\r\n"},
        {SVC_EVENT_ARCHIVE_DELETED,
         L"Overflow archive deleted to stay within its limits: C:\\f.\r\n"},
        {SVC_EVENT_PROTECTING, L"Protecting: C:\\f.\r\n"},
        {SVC_EVENT_PROTECTION_STARTING, L"Protection starting: C:\\f.\r\n"},
        {SVC_EVENT_PROTECTION_DEGRADED, L"Protection degraded: C:\\f.\r\n"},
        {SVC_EVENT_NOT_PROTECTING, L"Not protecting: C:\\f.\r\n"},
    };
    for (const auto& c : cases) {
        // Every id gets the same five strings, so the expected text shows which position each
        // field reads: "verdict 2" is the third, "unknown" the fourth. Some sentences read oddly
        // for that reason, with "C:\f" where a count belongs. SVC_EVENT_ADDED alone uses all five;
        // the other messages ignore the surplus.
        EXPECT_EQ(Render(c.id, {L"C:\\f", L"T", L"2", L"unknown", L"D\\u"}), c.expected)
            << std::hex << c.id;
    }
}

}  // namespace
