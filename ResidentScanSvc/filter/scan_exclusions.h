#pragma once
// What an administrator excluded from scanning on access: folders (matched on whole path
// components), extensions, and programs whose accesses the filter library lets pass. Bad values
// are refused one by one; the rest still apply. Needs no Windows API: the caller gives the
// case-blind comparison, on Windows the ordinal one of the file system's upper-case table.
#include <cstddef>
#include <string>
#include <vector>

#include "settings/svc_setting_table.h"

// True when the first `length` characters of a and b are equal ignoring case.
using SameTextIgnoringCase = bool (*)(const wchar_t* a, const wchar_t* b, size_t length);

enum ExclusionKind { EXCLUDED_FOLDER, EXCLUDED_EXTENSION, EXCLUDED_PROGRAM };

struct RefusedExclusion {
    ExclusionKind kind;
    std::wstring value;
    const wchar_t* reason;
};

class ScanExclusions {
public:
    // Longest folder or program path accepted, in characters; longest extension.
    static constexpr size_t kLongestPath = SVC_EXCLUDED_FOLDERS_SETTING.maximum;
    static constexpr size_t kLongestExtension = SVC_EXCLUDED_EXTENSIONS_SETTING.maximum;
    static_assert(SVC_EXCLUDED_PROGRAMS_SETTING.maximum == kLongestPath,
                  "a program is checked as a folder is");

    explicit ScanExclusions(SameTextIgnoringCase same);

    // Takes a value of the kind, or refuses it with its reason (false).
    bool Add(ExclusionKind kind, const std::wstring& value, std::vector<RefusedExclusion>* refused);

    // True when the path, as the driver reports it, lies in an excluded folder or ends in an
    // excluded extension. A path the rules cannot read plainly (a relative one, "." or ".."
    // components, forward slashes, a stream name, a device prefix) is never excluded: it is
    // scanned.
    bool Excludes(const wchar_t* path, size_t length) const;

    const std::vector<std::wstring>& Folders() const { return m_folders; }
    const std::vector<std::wstring>& Extensions() const { return m_extensions; }
    const std::vector<std::wstring>& Programs() const { return m_programs; }
    bool Empty() const { return m_folders.empty() && m_extensions.empty() && m_programs.empty(); }

private:
    bool Contains(const std::vector<std::wstring>& values, const std::wstring& value) const;
    bool InExcludedFolder(const wchar_t* path, size_t length) const;
    bool HasExcludedExtension(const wchar_t* path, size_t length) const;

    SameTextIgnoringCase m_same;
    std::vector<std::wstring> m_folders;
    std::vector<std::wstring> m_extensions;
    std::vector<std::wstring> m_programs;
};

// The kinds' names as their registry values are called.
const wchar_t* ExclusionValueName(ExclusionKind kind);
