#pragma once
// The run loop of the service: builds the long-lived components, starts the filter connection and
// the command pipe server after one wait cycle, keeps the service alive until the stop event, and
// shuts everything down in a fixed order, writing an event-log entry for each step.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "svc_published_state.h"
#include "svc_service_control.h"

// What the run loop needs of the four long-lived components: the black list, the notification
// client pipe, the filter connection and the command pipe server.
class SvcComponents {
public:
    virtual ~SvcComponents() = default;
    // Takes the names of the pipes the service serves, before it reports running, so no other
    // program can hold them first. Components that serve none take nothing.
    virtual void ClaimPipeNames() {}
    // The logging thread of detections and pipe decisions: started before the four are made,
    // stopped (writing what was queued) once the filter connection and the pipe server no
    // longer make events.
    virtual void StartEventLogger() {}
    virtual void StopEventLogger() {}
    // Creates the four, in that order, wired together; the black list loaded from its file.
    virtual void Build() = 0;
    // Re-reads the administrator's settings and puts them in force while scanning goes on.
    virtual void ReloadSettings() {}
    // Tells administrators' tools the run loop's phase; SVC_PHASE_STARTING first, once.
    virtual void PublishPhase(SvcPhase) {}
    // Judges again whether the machine is protected and tells administrators' tools; runs the
    // self-test when it is due. At every step of the wait cycle.
    virtual void RefreshProtection() {}
    // The first of the platform libraries (the filter library, the engine) missing from the
    // program's folder; empty when both are there.
    virtual std::wstring MissingPlatformLibrary() { return std::wstring(); }
    // The platform libraries in the program's folder that are the evaluation stand-ins, as
    // "QORFLT.DLL and SCAN.DLL"; empty when none is.
    virtual std::wstring EvaluationStandIns() { return std::wstring(); }
    // 0 when the filter connection started.
    virtual int32_t StartFilter() = 0;
    // 0 when the command pipe server thread runs, -1 when it could not be started.
    virtual int StartPipeServer() = 0;

    virtual bool HasFilter() const = 0;
    virtual bool HasPipeServer() const = 0;
    virtual bool HasBlackList() const = 0;
    // 0 when stopped cleanly.
    virtual int32_t StopFilter() = 0;
    virtual void StopPipeServer() = 0;
    // 0 when the black list was saved to its file.
    virtual int32_t SaveBlackList() = 0;
    // Each destroys its object if it exists.
    virtual void DestroyFilter() = 0;
    virtual void DestroyPipeServer() = 0;
    virtual void DestroyClientPipe() = 0;
    virtual void DestroyBlackList() = 0;
};

using SvcEventSink = std::function<void(const wchar_t* message, DWORD event_id)>;

// One wait cycle is wait_steps waits of wait_step_ms on the stop event.
struct SvcRunTiming {
    DWORD wait_step_ms = 1000;
    int wait_steps = 29;
};

// Runs the service body until the stop event; returns the result of the last status report.
BOOL SvcRunLoop(SvcServiceControl& control, SvcComponents& components,
                const SvcEventSink& report_event, const SvcRunTiming& timing = SvcRunTiming());
