#pragma once
// What became of one on-access scan, as the engine saw it. The verdict is decided from it
// elsewhere (VerdictPolicy); nothing here consults the black list.
#include <cstdint>
#include <string>

// Why a scan did not complete.
enum class ScanFailure {
    NONE,
    NO_ENGINE,     // the slot had no engine (being made, repaired, or restarted)
    NO_HANDLE,     // the library gave no open file
    READ_FAILED,   // the engine could not read the file
    ENGINE_ERROR,  // the engine's call failed
    ENGINE_FAULT,  // the engine raised a processor fault, contained
    STOPPED,       // cut short by a cancel or a stop request
};

// Short text for events: "no engine", "the file could not be read", ...
const wchar_t* ScanFailureText(ScanFailure failure);

struct ScanOutcome {
    enum Kind {
        CLEAN,           // a completed scan found nothing
        INFECTED,        // a completed scan found a threat (threat, when named)
        UNKNOWN_STATUS,  // a completed scan with a status the service does not know
        SKIPPED,         // not scanned by the administrator's choice (an exclusion)
        NOT_COMPLETED,   // no scan, or one that failed (failure says why)
    };
    Kind kind = NOT_COMPLETED;
    ScanFailure failure = ScanFailure::NO_ENGINE;
    // The engine's threat name, copied while the engine was held: the engine's own is valid
    // only until its next scan, or its library's unload. named is false when the engine gave
    // none or it could not be copied.
    std::wstring threat;
    bool named = false;

    static ScanOutcome Failed(ScanFailure why) {
        ScanOutcome outcome;
        outcome.failure = why;
        return outcome;
    }
    static ScanOutcome Of(Kind kind) {
        ScanOutcome outcome;
        outcome.kind = kind;
        outcome.failure = ScanFailure::NONE;
        return outcome;
    }
};
