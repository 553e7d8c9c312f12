#pragma once
// The one place that decides the verdict on a file access: from what became of its scan and
// what the black list holds. A blocked entry denies (2) whatever became of the scan; a new
// infection is recorded as blocked; a scan that did not complete is denied (10) unless the
// administrator chose availability, or scanning has ended for good. Only a verdict that rests on
// a completed scan and an answer of the list may be remembered by the filter library.
#include <cstdint>

#include "scan_outcome.h"

class BlackListManager;

// The answer to a file that is not blocked when its scan did not complete.
enum class FailedScanAnswer {
    DENY,            // 10 (the default: no file passes because something inside failed)
    ALLOW,           // 6: the administrator prefers availability (DenyOnScanFailure 0)
    SCANNING_ENDED,  // 6: the library said scanning has ended for good; nothing is reported
};

// The verdict of a file that is not blocked and got no completed scan: 10, or 6.
int32_t FailedScanVerdict(FailedScanAnswer on_failure);

struct AccessDecision {
    int32_t verdict = 0;
    // The filter library may keep the verdict as the file's.
    bool remembered = false;
    // The decision gave the file a new blocked entry: a detection.
    bool added = false;
    // A scan that did not complete, to be reported with its reason.
    bool failed_scan = false;
};

class VerdictPolicy {
public:
    // Decides for path (the driver's wide path). The list is asked in one holding of its lock;
    // a path that the ANSI code page cannot hold exactly is never looked up in or added to it:
    // such a file is denied (10) when infected. Lack of memory denies an infected file, and a
    // file the list could not be asked about. No list (null): as a list without entries that
    // cannot be asked, so nothing is remembered.
    static AccessDecision Decide(BlackListManager* black_list, const wchar_t* path,
                                 const ScanOutcome& outcome, FailedScanAnswer on_failure);
};
