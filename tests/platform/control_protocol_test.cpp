// The control pipe's request and reply lines.
#include <gtest/gtest.h>

#include <string>

#include "control_protocol.h"

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>

#include <vector>

#include "control_pipe.h"
#include "pipe/owned_pipe.h"
#include "filter/qorflt_api.h"
#endif

namespace qor_fltsim {
namespace {

// A request fills only the fields its kind needs. All seven fields are compared for every kind, so
// a field the line does not carry must come back at its ControlRequest default.
TEST(ControlProtocolTest, RequestsSurviveEncodeAndParse) {
    ControlRequest access;
    access.kind = RequestKind::kAccess;
    // The largest value 32 bits can hold must pass; the list of refused lines has 4294967296, one
    // more, so the two together pin the upper bound.
    access.flags = 0xFFFFFFFFu;
    access.path = "C:\\dir with blanks\\file.txt";
    ControlRequest drive;
    drive.kind = RequestKind::kDriveRoot;
    drive.drive_letter = "E";
    // A negative drive number is valid, whereas negative access flags are refused.
    drive.drive_number = -1;
    ControlRequest cancel;
    cancel.kind = RequestKind::kCancel;
    cancel.thread_index = 4;
    ControlRequest stop;
    stop.kind = RequestKind::kScannerStop;
    stop.flags = 2;
    for (const ControlRequest& sent : {access, drive, cancel, stop}) {
        std::string line = EncodeRequest(sent);
        ASSERT_EQ(line.back(), '\n');
        ControlRequest got;
        ASSERT_TRUE(ParseRequest(line, &got)) << line;
        EXPECT_EQ(got.kind, sent.kind);
        EXPECT_EQ(got.flags, sent.flags);
        EXPECT_EQ(got.process, sent.process);
        EXPECT_EQ(got.path, sent.path);
        EXPECT_EQ(got.drive_letter, sent.drive_letter);
        EXPECT_EQ(got.drive_number, sent.drive_number);
        EXPECT_EQ(got.thread_index, sent.thread_index);
    }
}

TEST(ControlProtocolTest, MalformedRequestsAreRefused) {
    // Fields are separated by tabs, and an access line has three after its verb: flags, process
    // and path. The process may be empty, as in the lines that fail only for their flags, but the
    // field must still be there.
    const char* const lines[] = {
        "",
        "ACCESS\t0\t\t\n",                // no path
        "ACCESS\t0\tC:\\a.exe\n",         // missing field
        "ACCESS\t-1\t\tC:\\f\n",          // negative flags
        "ACCESS\t4294967296\t\tC:\\f\n",  // flags beyond 32 bits
        "ACCESS\t12x\t\tC:\\f\n",
        "DRIVE-ROOT\tEF\t-1\n",
        "DRIVE-ROOT\tE\n",
        "CANCEL\t\n",
        "SCANNER-STOP\t1\t2\n",
        "access\t0\t\tC:\\f\n",  // verbs are exact
    };
    for (const char* line : lines) {
        ControlRequest request;
        EXPECT_FALSE(ParseRequest(line, &request)) << line;
    }
}

TEST(ControlProtocolTest, RepliesParseByRequestKind) {
    ControlReply reply;
    // A reply line does not name its request, so the parser must be told the kind: the value reply
    // accepted below for a cancel is refused for an access.
    ASSERT_TRUE(
        ParseReply(EncodeAccessReply(10, false, kHowScanned), RequestKind::kAccess, &reply));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, 10);
    EXPECT_FALSE(reply.allowed);
    EXPECT_EQ(reply.how, "scanned");

    ASSERT_TRUE(ParseReply(EncodeValueReply(1), RequestKind::kCancel, &reply));
    EXPECT_EQ(reply.value, 1);

    // A true result means only that the line was well formed; whether the request succeeded is in
    // reply.ok.
    ASSERT_TRUE(ParseReply(EncodeErrorReply("no scanner running"), RequestKind::kAccess, &reply));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "no scanner running");

    // An access reply is not a value reply, and the allowed field is 0 or 1.
    EXPECT_FALSE(ParseReply(EncodeValueReply(1), RequestKind::kAccess, &reply));
    EXPECT_FALSE(ParseReply("OK\t2\tyes\tscanned\n", RequestKind::kAccess, &reply));
    EXPECT_FALSE(ParseReply("garbage", RequestKind::kCancel, &reply));
}

#ifdef _WIN32
// The control pipe raises driver callbacks inside the service's process: the pipe is the serving
// process's own, and only LocalSystem and Administrators may open it.
TEST(ControlPipeTest, BelongsToTheServingProcessAndAdmitsOnlySystemAndAdministrators) {
    ASSERT_EQ(FlQueryDriver(nullptr, nullptr), QORFLT_E_INVALID_ARGUMENT);  // brings it up
    HANDLE client = INVALID_HANDLE_VALUE;
    // The pipe may not be open yet when the call above returns, so the open is retried up to 100
    // times, 50 ms apart, about five seconds.
    for (int attempt = 0; attempt < 100 && client == INVALID_HANDLE_VALUE; ++attempt) {
        client = CreateFileW(ControlPipeName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        if (client == INVALID_HANDLE_VALUE) Sleep(50);
    }
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(IsPipeOwnedByThisProcess(client));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The DACL pointer points into the descriptor, so the one LocalFree at the end releases both
    // and must come after the last use of an entry.
    ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // Gets one element per entry, true only for an allow entry that names one of the two accounts.
    // A null DACL, which would admit everyone, leaves the list empty and fails the comparison, as
    // does a third entry of whatever kind.
    std::vector<bool> admitted;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        // The SID is stored inside the entry, starting at SidStart. That layout belongs to the
        // allow type, so the type is tested first and the SID is read only when it matches.
        PSID sid = &ace->SidStart;
        admitted.push_back(ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                           (IsWellKnownSid(sid, WinLocalSystemSid) ||
                            IsWellKnownSid(sid, WinBuiltinAdministratorsSid)));
    }
    EXPECT_EQ(admitted, std::vector<bool>({true, true}));
    LocalFree(descriptor);
    CloseHandle(client);
}
#endif

}  // namespace
}  // namespace qor_fltsim
