#include "verdict_policy.h"

#include <string_view>

#include "common/annotated_locks.h"
#include "blacklist/black_list_manager.h"
#include "common/scan_verdicts.h"
#include "common/text_conversion.h"

namespace {

AccessDecision Answer(int32_t verdict, bool remembered) {
    AccessDecision decision;
    decision.verdict = verdict;
    decision.remembered = remembered;
    return decision;
}

// 2 when the list blocks path, else `otherwise`; remembered only when the list answered and
// remember_answer allows it.
AccessDecision BlockedOr(BlackListManager* black_list, const wchar_t* path, int32_t otherwise,
                         bool remember_answer) {
    AnsiText ansi_path;
    if (!black_list || !path) return Answer(otherwise, false);
    if (!WideToAnsiExact(path, &ansi_path)) {
        // A path the code page holds exactly could have an entry: not knowing, deny.
        return Answer(HoldsExactly(path) ? VERDICT_INFECTED : otherwise, false);
    }
    int32_t blocked;
    {
        BlackListLock lock(black_list);
        blocked = black_list->LookupBlocked(std::string_view(ansi_path.get(), ansi_path.Length()));
    }
    return Answer(blocked == 0 ? VERDICT_BLOCKED : otherwise, remember_answer && blocked >= 0);
}

AccessDecision DecideInfected(BlackListManager* black_list, const wchar_t* path,
                              const ScanOutcome& outcome) {
    AnsiText ansi_path;
    if (!black_list || !path || !WideToAnsiExact(path, &ansi_path))
        return Answer(VERDICT_INFECTED, false);
    // Converted before the lock is taken; a missing name still lets a blocked entry answer.
    AnsiText ansi_threat;
    const bool named = outcome.named && WideToAnsi(outcome.threat.c_str(), &ansi_threat);
    int32_t recorded;
    AccessDecision decision;
    {
        BlackListLock lock(black_list);
        const uint64_t changes = black_list->GetChangeCount();
        recorded = named ? black_list->RecordDetection(ansi_path.get(), ansi_threat.get())
                         : black_list->LookupBlocked(ansi_path.get());
        // A blocked entry that was there before is no new detection.
        decision.added = recorded == 0 && black_list->GetChangeCount() != changes;
    }
    if (recorded == 0) {
        decision.verdict = VERDICT_BLOCKED;
        decision.remembered = true;
    } else if (named && recorded == 1) {
        // Released for the very threat found now.
        decision.verdict = VERDICT_ALLOW;
        decision.remembered = true;
    } else {
        decision.verdict = VERDICT_INFECTED;
    }
    return decision;
}

AccessDecision DecideOutcome(BlackListManager* black_list, const wchar_t* path,
                             const ScanOutcome& outcome, FailedScanAnswer on_failure) {
    switch (outcome.kind) {
        case ScanOutcome::CLEAN:
            return BlockedOr(black_list, path, VERDICT_CLEAN, true);
        case ScanOutcome::INFECTED:
            return DecideInfected(black_list, path, outcome);
        case ScanOutcome::UNKNOWN_STATUS:
            // A status the service cannot read judged nothing it can keep.
            return BlockedOr(black_list, path, VERDICT_ALLOW, false);
        case ScanOutcome::SKIPPED:
            // Not remembered, so that a reload that ends the exclusion applies to the next access.
            return BlockedOr(black_list, path, VERDICT_CLEAN, false);
        case ScanOutcome::NOT_COMPLETED:
            break;
    }
    AccessDecision decision = BlockedOr(black_list, path, FailedScanVerdict(on_failure), false);
    decision.failed_scan =
        decision.verdict != VERDICT_BLOCKED && on_failure != FailedScanAnswer::SCANNING_ENDED;
    return decision;
}

}  // namespace

int32_t FailedScanVerdict(FailedScanAnswer on_failure) {
    return on_failure == FailedScanAnswer::DENY ? VERDICT_INFECTED : VERDICT_CLEAN;
}

AccessDecision VerdictPolicy::Decide(BlackListManager* black_list, const wchar_t* path,
                                     const ScanOutcome& outcome, FailedScanAnswer on_failure) {
    try {
        return DecideOutcome(black_list, path, outcome, on_failure);
    } catch (...) {
        // Out of memory inside the list, which stays as it was: not knowing, deny.
        AccessDecision decision = Answer(VERDICT_INFECTED, false);
        decision.failed_scan = outcome.kind == ScanOutcome::NOT_COMPLETED;
        return decision;
    }
}
