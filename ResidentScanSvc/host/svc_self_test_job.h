#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "svc_protection.h"

// The self-test's scan on a thread of its own: an engine that does not return holds neither
// the run loop nor the service's stop, and is never asked again while it is inside.
class SvcSelfTestJob {
public:
    using Scan = std::function<SvcSelfTest(DWORD* error)>;

    // Starts scan and waits up to wait_ms for it. SVC_SELF_TEST_SCAN_FAILED, at once, while the
    // scan of an earlier run is still inside its engine; also when no thread could be started or
    // the scan did not return in time.
    SvcSelfTest Run(Scan scan, DWORD wait_ms, DWORD* error);
    // Whether no scan is inside its engine, waiting up to wait_ms for one that is.
    bool Returned(DWORD wait_ms) const;
    // Leaves a scan that did not return to its thread: what it uses must then outlive it.
    void Abandon();

    struct State;

private:
    std::shared_ptr<State> m_state;
};
