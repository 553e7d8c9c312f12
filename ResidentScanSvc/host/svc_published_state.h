#pragma once
// What the service publishes for administrators' tools, outside the suite's pipe protocol: its
// phase and the outcome of its reloads, in the volatile key SVC_STATE_KEY (gone at the next boot;
// written by the service alone, readable by anyone the service key lets read). Each value belongs
// to the process SVC_STATE_PROCESS_ID names: a reader trusts none of them unless that is the
// process the service control manager runs.
#include <windows.h>

#include <string>
#include <vector>

constexpr const wchar_t* SVC_STATE_KEY =
    L"SYSTEM\\CurrentControlSet\\Services\\QorOAScanner\\State";

enum SvcPhase {
    SVC_PHASE_STARTING,  // the start delay: no access is scanned yet
    SVC_PHASE_STARTED,   // the filter connection and the command pipe server run
    SVC_PHASE_FAILED,    // the start failed; the service stops
    SVC_PHASE_STOPPING,
};

// "starting", "started", "failed", "stopping".
const wchar_t* SvcPhaseName(SvcPhase phase);

// The level that proves the machine protected, and the engine library that is the suite's; tools
// compare with them.
constexpr const wchar_t* SVC_LEVEL_PROTECTING = L"protecting";
constexpr const wchar_t* SVC_SUITE_ENGINE_LIBRARY = L"suite";

// Whether the machine is protected (svc_protection.h), as the service last published it.
struct SvcPublishedProtection {
    std::wstring level;   // "protecting", "starting", "degraded", "not protecting"
    std::wstring reason;  // every reason for the level
    std::wstring since;   // local time of the last change of level
    DWORD engines = 0;    // slots that hold an engine
    DWORD engine_slots = 0;
    std::wstring engine_library;  // "suite" or "evaluation stand-in"
    std::wstring database_time;   // the signature database's last write; empty when unknown
    std::wstring database_version;
    std::wstring self_test;  // of the last self-test (SvcSelfTestName)
    std::wstring self_test_time;
    DWORD failed_scans_last_minute = 0;
};

// Equal but for the time of the last change.
bool SvcSameProtection(const SvcPublishedProtection& a, const SvcPublishedProtection& b);

struct SvcPublishedState {
    DWORD process_id = 0;
    std::wstring phase;  // empty when none was published
    // A reload counts as started before it reads the settings, and as done once they and the
    // engines are in force: a reload that started after a request read what the request changed.
    DWORD reloads_started = 0;
    DWORD reloads_done = 0;
    // Of the last reload done: what changed ("nothing changed" when nothing did), and each value
    // refused.
    std::wstring reload_changes;
    std::vector<std::wstring> reload_refused;
    // Empty level when none was published.
    SvcPublishedProtection protection;
    // SvcSettingsInForceText of the scan settings in force; empty when none was published.
    std::wstring settings_in_force;
};

// Creates the key anew (volatile) for this process, in the phase given; 0 or the Windows error.
DWORD SvcPublishStart(SvcPhase phase);
DWORD SvcPublishPhase(SvcPhase phase);
DWORD SvcPublishReloadStarted();
DWORD SvcPublishSettingsInForce(const std::wstring& text);
DWORD SvcPublishProtection(const SvcPublishedProtection& protection);
DWORD SvcPublishReloadDone(const std::wstring& changes, const std::vector<std::wstring>& refused);

// False when the key cannot be read (never published, or not readable).
bool SvcReadPublishedState(SvcPublishedState* state);
