#pragma once
// The paths answered clean, and so kept by the filter library, since the engines were last
// renewed: a renewal (which reads the signature database again) makes the library forget them,
// so each is scanned again by the new engines at its next access. Bounded: once full, a clean
// answer must not be kept by the library at all until the next renewal empties the record, so a
// new signature still reaches every file (those files are scanned at each access meanwhile).
// Paths are kept as the driver spelled them: a file reached by two spellings is recorded, and
// forgotten, once for each, which costs room but never a forgotten answer.
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/annotated_locks.h"

class CleanVerdictRecord {
public:
    // Some 1 MB of paths at most.
    static constexpr size_t kMostPaths = 8192;

    CleanVerdictRecord() = default;
    CleanVerdictRecord(const CleanVerdictRecord&) = delete;
    CleanVerdictRecord& operator=(const CleanVerdictRecord&) = delete;

    // Records a path whose clean answer the library may keep; false when it must not keep it
    // (the record is full, or memory ran out).
    bool Record(const wchar_t* path) noexcept EXCLUDES(m_lock);
    // The paths recorded, leaving the record empty.
    std::vector<std::wstring> TakeAll() EXCLUDES(m_lock);

private:
    SrwLock m_lock;
    std::unordered_set<std::wstring> m_paths GUARDED_BY(m_lock);
};
