/*
 * Holds a bounded set of paths under one lock; draining swaps the set out, so the copy is made
 * after the lock is released.
 */
#include "clean_verdicts.h"

bool CleanVerdictRecord::Record(const wchar_t* path) noexcept {
    if (!path) return false;
    try {
        std::wstring key(path);
        ExclusiveSrwGuard guard(&m_lock);
        // Tested before the limit, so a path already held is still confirmed when full.
        if (m_paths.count(key)) return true;
        if (m_paths.size() >= kMostPaths) return false;
        m_paths.insert(std::move(key));
        return true;
    } catch (...) {
        return false;
    }
}

std::vector<std::wstring> CleanVerdictRecord::TakeAll() {
    std::unordered_set<std::wstring> taken;
    {
        ExclusiveSrwGuard guard(&m_lock);
        taken.swap(m_paths);
    }
    return std::vector<std::wstring>(taken.begin(), taken.end());
}
