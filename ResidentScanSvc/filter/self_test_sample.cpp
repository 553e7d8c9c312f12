#include "self_test_sample.h"

#include <sddl.h>

#include <atomic>
#include <cstdint>

namespace {

// Every byte of the test file XOR kScramble.
constexpr uint8_t kScramble = 0x5A;
constexpr uint8_t kScrambledSample[] = {
    0x02, 0x6F, 0x15, 0x7B, 0x0A, 0x7F, 0x1A, 0x1B, 0x0A, 0x01, 0x6E, 0x06, 0x0A, 0x00,
    0x02, 0x6F, 0x6E, 0x72, 0x0A, 0x04, 0x73, 0x6D, 0x19, 0x19, 0x73, 0x6D, 0x27, 0x7E,
    0x1F, 0x13, 0x19, 0x1B, 0x08, 0x77, 0x09, 0x0E, 0x1B, 0x14, 0x1E, 0x1B, 0x08, 0x1E,
    0x77, 0x1B, 0x14, 0x0E, 0x13, 0x0C, 0x13, 0x08, 0x0F, 0x09, 0x77, 0x0E, 0x1F, 0x09,
    0x0E, 0x77, 0x1C, 0x13, 0x16, 0x1F, 0x7B, 0x7E, 0x12, 0x71, 0x12, 0x70,
};

// SYSTEM alone, not inherited from the folder.
constexpr const wchar_t* kSampleSddl = L"D:P(A;;FA;;;SY)";

// A name nobody can have taken: another program's file of that name makes CREATE_NEW fail and
// the next name is tried.
std::wstring SampleName(unsigned attempt) {
    static std::atomic<unsigned> made{0};
    return L"\\~selftest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(made.fetch_add(1)) + L"-" + std::to_wstring(attempt) + L".tmp";
}

}  // namespace

SelfTestSample::SelfTestSample(const std::wstring& folder) : m_error(Create(folder)) {
    if (m_error == 0) m_error = Write();
    if (m_error != 0) m_file.Reset();
}

DWORD SelfTestSample::Create(const std::wstring& folder) {
    // Never the root of the current drive.
    if (folder.empty()) return ERROR_BAD_PATHNAME;
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSampleSddl, SDDL_REVISION_1,
                                                              descriptor.Out(), nullptr))
        return GetLastError();
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor.Get(), FALSE};
    DWORD error = ERROR_FILE_EXISTS;
    for (unsigned attempt = 0; attempt < 8 && error == ERROR_FILE_EXISTS; ++attempt) {
        m_path = folder + SampleName(attempt);
        // Share mode 0: nobody opens the sample while the scan reads it. CREATE_NEW never opens
        // what another program put there, a link included.
        m_file.Reset(CreateFileW(
            m_path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, &attributes, CREATE_NEW,
            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        error = m_file.Get() == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    return error;
}

DWORD SelfTestSample::Write() {
    uint8_t sample[sizeof kScrambledSample];
    for (size_t i = 0; i < sizeof sample; ++i) sample[i] = kScrambledSample[i] ^ kScramble;
    DWORD written = 0;
    if (!WriteFile(m_file.Get(), sample, sizeof sample, &written, nullptr)) return GetLastError();
    if (written != sizeof sample) return ERROR_WRITE_FAULT;
    if (SetFilePointer(m_file.Get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        return GetLastError();
    return 0;
}
