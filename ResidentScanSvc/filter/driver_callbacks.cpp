#include "driver_callbacks.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "engine/engine_events.h"
#include "mini_driver_interface.h"
#include "on_access_settings.h"
#include "common/scan_verdicts.h"
#include "engine/scanner_engine.h"
#include "common/text_conversion.h"
#include "engine/verdict_policy.h"

static_assert(VERDICT_ALLOW == QORFLT_VERDICT_ALLOW && VERDICT_BLOCKED == QORFLT_VERDICT_BLOCKED &&
                  VERDICT_CLEAN == QORFLT_VERDICT_CLEAN &&
                  VERDICT_INFECTED == QORFLT_VERDICT_INFECTED,
              "the verdicts are the filter library's");

namespace {

// One write per record, so records of concurrent requests never interleave. A record that
// cannot be made for lack of memory is left out.
void TraceScanRequest(void* handle, const wchar_t* path, uint32_t thread_index) noexcept {
    static const wchar_t kFormat[] = L"\nKernel Handle: 0x%08X\nFile: %ls\nThread Index: 0x%08X\n";
    try {
        // The fixed text and two 8-digit numbers take 60 characters.
        std::vector<wchar_t> record(std::wcslen(path) + 96);
        int length = std::swprintf(record.data(), record.size(), kFormat,
                                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)), path,
                                   static_cast<unsigned>(thread_index));
        if (length < 0) return;
        AnsiText text;
        if (!WideToAnsi(record.data(), &text)) return;
        std::fwrite(text.get(), 1, std::strlen(text.get()), stdout);
        std::fflush(stdout);
    } catch (...) {
    }
}

// Makes the library forget the answer it is about to get for path: a verdict given without a
// completed scan must be asked for again at the next access. The library keeps no answer during
// which the path's cached verdict was invalidated.
void ForgetVerdict(const wchar_t* path) noexcept {
    if (!path) return;
    try {
        QorFlt().FlInvalidateCacheEntryOfFile(path);
    } catch (...) {
        // Nothing may leave a callback into the library's thread.
    }
}

MiniDriverInterface* Connection(void* context) {
    return static_cast<MiniDriverInterface*>(context);
}

// Nothing may leave a callback into the library's thread: an exception (an allocation that
// failed, say) is answered as a scan that could not be made.
template <typename Result, typename Body>
Result Contained(Result failed, Body body) {
    try {
        return body();
    } catch (...) {
        return failed;
    }
}

// The engine of the scanner thread's own slot; the on-demand slot is never a scanner's.
template <typename Use>
void UseEngine(MiniDriverInterface* connection, uint32_t thread_index, Use&& use) {
    if (thread_index >= static_cast<uint32_t>(MiniDriverInterface::kScanningSlots)) return;
    connection->Engines().UseEngine(static_cast<int>(thread_index), use);
}

// The scan of one access on the engine of its scanner thread, or why there was none.
ScanOutcome ScanAccess(MiniDriverInterface* connection, uint32_t thread_index, void** handle_cell,
                       const wchar_t* path, uint32_t pass_on, uint32_t request_flags) {
    // An administrator's exclusion skips the scan, never a blocked entry.
    if (IsExcludedAccess(path)) return ScanOutcome::Of(ScanOutcome::SKIPPED);
    if (!handle_cell || !*handle_cell) return ScanOutcome::Failed(ScanFailure::NO_HANDLE);
    // The administrator's size limit skips the scan as an exclusion does.
    if (IsAboveOnAccessMaxFileBytes(*handle_cell)) return ScanOutcome::Of(ScanOutcome::SKIPPED);
    ScanOutcome outcome = ScanOutcome::Failed(ScanFailure::NO_ENGINE);
    if (!connection) return outcome;
    const bool quick = (request_flags & QORFLT_REQUEST_QUICK) != 0;
    try {
        UseEngine(connection, thread_index, [&](ScannerEngine* engine) {
            outcome = engine->ScanHandle(handle_cell, path, pass_on, quick);
        });
    } catch (...) {
        // Keeps an outcome already given: only replacing a faulted engine came after it.
    }
    return outcome;
}

// A clean answer the library may keep only when it is recorded, for the next renewal to make the
// library forget it, and its scan did not overlap a renewal (it may have run on an old engine).
bool MayKeepCleanAnswer(MiniDriverInterface* connection, uint32_t renewals_before,
                        const wchar_t* path) noexcept {
    return connection && connection->Engines().Renewals() == renewals_before &&
           connection->CleanVerdicts().Record(path);
}

FailedScanAnswer AnswerToFailedScan(const MiniDriverInterface* connection) {
    if (connection && DriverCallbacks::ScanningEnded(connection))
        return FailedScanAnswer::SCANNING_ENDED;
    return OnAccessDenyOnScanFailure() ? FailedScanAnswer::DENY : FailedScanAnswer::ALLOW;
}

// The decision on one access: scan, decide, report.
AccessDecision ScanAndDecide(MiniDriverInterface* connection, uint32_t thread_index,
                             void** handle_cell, const wchar_t* path, uint32_t pass_on,
                             uint32_t request_flags, FailedScanAnswer on_failure) {
    const ScanOutcome outcome =
        ScanAccess(connection, thread_index, handle_cell, path, pass_on, request_flags);
    BlackListManager* black_list = connection ? connection->BlackList() : nullptr;
    const AccessDecision decision = VerdictPolicy::Decide(black_list, path, outcome, on_failure);
    ReportDecision(decision, outcome, path);
    return decision;
}

}  // namespace

int32_t QORFLT_CALL DriverCallbacks::OnScanRequest(uint32_t thread_index, uint32_t pass_on,
                                                   const wchar_t* path, void** handle_cell,
                                                   QORFLT_ARG, QORFLT_ARG, QORFLT_ARG, QORFLT_ARG,
                                                   uint32_t request_flags, QORFLT_ARG, QORFLT_ARG,
                                                   QORFLT_ARG, QORFLT_ARG, void* context) {
    if (!path) return VERDICT_ALLOW;
    MiniDriverInterface* connection = Connection(context);
    void* const handle = handle_cell ? *handle_cell : nullptr;
    const FailedScanAnswer on_failure = AnswerToFailedScan(connection);
    const uint32_t renewals = connection ? connection->Engines().Renewals() : 0;
    AccessDecision decision;
    try {
        decision = ScanAndDecide(connection, thread_index, handle_cell, path, pass_on,
                                 request_flags, on_failure);
    } catch (...) {
        // Nothing may leave a callback into the library's thread; not knowing, deny.
        decision.verdict = FailedScanVerdict(on_failure);
        decision.remembered = false;
    }
    if (decision.remembered && decision.verdict == VERDICT_CLEAN &&
        !MayKeepCleanAnswer(connection, renewals, path))
        decision.remembered = false;
    if (!decision.remembered) ForgetVerdict(path);
    // After the verdict: nothing that may allocate comes before it.
    if (handle && connection) TraceScanRequest(handle, path, thread_index);
    return decision.verdict;
}

int32_t QORFLT_CALL DriverCallbacks::OnVolumeScan(uint32_t thread_index,
                                                  const wchar_t* drive_letter, QORFLT_ARG,
                                                  QORFLT_ARG, int32_t drive_number, QORFLT_ARG,
                                                  QORFLT_ARG, QORFLT_ARG, QORFLT_ARG,
                                                  void* context) {
    return Contained(1, [&] {
        MiniDriverInterface* connection = Connection(context);
        if (!connection || !drive_letter) return 1;
        wchar_t root[4] = L"C:\\";
        root[0] =
            drive_number < 0 ? *drive_letter : static_cast<wchar_t>(L'C' + (drive_number & 0xFF));
        UseEngine(connection, thread_index, [&](ScannerEngine* engine) {
            int32_t status = -1;
            engine->ScanVolume(root, &status);
        });
        return 1;
    });
}

uint8_t QORFLT_CALL DriverCallbacks::OnScanCancel(uint32_t thread_index, QORFLT_ARG, QORFLT_ARG,
                                                  void* context) {
    return Contained<uint8_t>(TRUE, [&] {
        MiniDriverInterface* connection = Connection(context);
        if (!connection) return TRUE;
        // The scan may still run on an engine a reload after faults took out of the slot.
        if (thread_index < static_cast<uint32_t>(MiniDriverInterface::kScanningSlots))
            connection->Engines().CancelScanOf(static_cast<int>(thread_index));
        return TRUE;
    });
}

namespace {

// Marks a scanner-stop restart as under way for its lifetime; false when a stop has begun.
class RestartScope {
public:
    explicit RestartScope(MiniDriverInterface* connection) : m_connection(connection) {}
    ~RestartScope() {
        if (m_begun) DriverCallbacks::EndRestart(m_connection);
    }
    RestartScope(const RestartScope&) = delete;
    RestartScope& operator=(const RestartScope&) = delete;
    bool Begin() { return m_begun = DriverCallbacks::BeginRestart(m_connection); }

private:
    MiniDriverInterface* m_connection;
    bool m_begun = false;
};

}  // namespace

uint8_t QORFLT_CALL DriverCallbacks::OnScannerStop(QORFLT_ARG, uint32_t flags, void* context) {
    return Contained<uint8_t>(TRUE, [&] {
        MiniDriverInterface* connection = Connection(context);
        if (!connection) return TRUE;
        // The stop already under way releases the engines itself.
        RestartScope restart(connection);
        if (!restart.Begin()) return TRUE;
        if (flags & QORFLT_STOP_KEEP_STOPPED) {
            // Before the slots empty: an access from now on is answered by the rule for a
            // scanner told to stay down, not as a failed scan.
            connection->SetScanningEnded(true);
            connection->Engines().Release();
            return TRUE;
        }
        // The engines stay for the restart: a request the library still delivers before its
        // scanner stops is scanned, never met by an empty slot. Only the scans under way are
        // cut, so that the library's stop is not held by a long one.
        connection->Engines().CancelRunningScans();
        if ((flags & QORFLT_STOP_DRIVER) && QorFlt().FlStopDriver() < 0) return TRUE;
        if (QorFlt().FlStopScanner() < 0) return TRUE;
        connection->Engines().ReplaceEnginesStillInUse();
        connection->RestartUntilStarted();
        return TRUE;
    });
}

bool DriverCallbacks::BeginRestart(MiniDriverInterface* connection) {
    return connection->BeginRestart();
}

void DriverCallbacks::EndRestart(MiniDriverInterface* connection) { connection->EndRestart(); }

bool DriverCallbacks::ScanningEnded(const MiniDriverInterface* connection) {
    return connection->ScanningEnded();
}

int32_t QORFLT_CALL DriverCallbacks::ReturnZero() { return 0; }

int32_t QORFLT_CALL DriverCallbacks::ReturnOne() { return 1; }

uint8_t QORFLT_CALL DriverCallbacks::ReturnTrue() { return TRUE; }
