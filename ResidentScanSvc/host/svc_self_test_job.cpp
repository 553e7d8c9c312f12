#include "svc_self_test_job.h"

#include <new>

#include "win_handles.h"

struct SvcSelfTestJob::State {
    Scan scan;
    KernelHandle done;  // set once the scan came back; result and error are written before
    SvcSelfTest result = SVC_SELF_TEST_SCAN_FAILED;
    DWORD error = 0;
};

namespace {

DWORD WINAPI RunScan(void* parameter) {
    const std::unique_ptr<std::shared_ptr<SvcSelfTestJob::State>> held(
        static_cast<std::shared_ptr<SvcSelfTestJob::State>*>(parameter));
    SvcSelfTestJob::State& state = **held;
    state.result = state.scan(&state.error);
    SetEvent(state.done.Get());
    return 0;
}

// A scan started on its thread; null when none could be started.
std::shared_ptr<SvcSelfTestJob::State> StartScan(SvcSelfTestJob::Scan scan) {
    auto state = std::make_shared<SvcSelfTestJob::State>();
    state->scan = std::move(scan);
    state->done.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!state->done.IsValid()) return nullptr;
    auto* handed = new (std::nothrow) std::shared_ptr<SvcSelfTestJob::State>(state);
    if (handed == nullptr) return nullptr;
    const KernelHandle thread(CreateThread(nullptr, 0, &RunScan, handed, 0, nullptr));
    if (!thread.IsValid()) {
        delete handed;
        return nullptr;
    }
    return state;
}

}  // namespace

SvcSelfTest SvcSelfTestJob::Run(Scan scan, DWORD wait_ms, DWORD* error) {
    *error = 0;
    // Waiting again for a scan known stuck would hold the run loop at every retry.
    if (!Returned(0)) return SVC_SELF_TEST_SCAN_FAILED;
    m_state = StartScan(std::move(scan));
    if (!m_state || !Returned(wait_ms)) return SVC_SELF_TEST_SCAN_FAILED;
    *error = m_state->error;
    return m_state->result;
}

bool SvcSelfTestJob::Returned(DWORD wait_ms) const {
    return !m_state || WaitForSingleObject(m_state->done.Get(), wait_ms) == WAIT_OBJECT_0;
}

void SvcSelfTestJob::Abandon() { m_state.reset(); }
