/*
 * Checks and normalises exclusions, then decides whether a path falls under one. Add brings a
 * value into its stored form or refuses it with a reason; Excludes tests a path against the stored
 * folders and extensions. Added paths and accessed paths both have to pass IsPlainPath, so an
 * accessed path that fails it matches nothing and is not excluded. No lock is taken here, so a set
 * must be filled before threads share it.
 */
#include "scan_exclusions.h"

#include <cwchar>

namespace {

constexpr wchar_t kSeparator = L'\\';

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Characters no Windows file name holds, and the wildcards.
bool IsForbidden(wchar_t c) {
    return c < 0x20 || c == L'"' || c == L'<' || c == L'>' || c == L'|' || c == L'/';
}

// IsForbidden lets these two through, so RefusePath and RefuseExtension test for them first and
// give them a reason of their own.
bool IsWildcard(wchar_t c) { return c == L'*' || c == L'?'; }

// Where the components after the root start: 3 for "X:\", after "\\server\share\" for a share;
// 0 when the path has no such root.
size_t RootLength(const wchar_t* path, size_t length) {
    if (length >= 3 && IsDriveLetter(path[0]) && path[1] == L':' && path[2] == kSeparator) return 3;
    if (length < 2 || path[0] != kSeparator || path[1] != kSeparator) return 0;
    size_t separators = 0;
    for (size_t i = 2; i < length; ++i) {
        if (path[i] != kSeparator) continue;
        // The second separator after the leading pair ends the share name: "\\srv\pub\x" has it at
        // index 9, so the root is 10 long. "\\srv\pub" has only one and gets 0.
        if (++separators == 2) return i + 1;
    }
    return 0;
}

// Every component after the root is a name: not empty, not "." or "..", no stream (":") and no
// trailing blank or dot, which Windows would drop and so name another file than the one written.
bool HasPlainComponents(const wchar_t* path, size_t length, size_t root) {
    size_t start = root;
    // Runs one step past the last character so that the end closes the final component as a
    // separator would. A path ending in a separator therefore has an empty last component and
    // fails.
    for (size_t i = root; i <= length; ++i) {
        if (i < length && path[i] != kSeparator) {
            if (path[i] == L':' || IsForbidden(path[i])) return false;
            continue;
        }
        if (i == start) return false;
        const wchar_t last = path[i - 1];
        if (last == L'.' || last == L' ') return false;
        start = i + 1;
    }
    return true;
}

// The share part of "\\server\share\" is plain too.
bool HasPlainRoot(const wchar_t* path, size_t root) {
    if (root == 3) return true;
    // Skips the two leading separators and leaves out the closing one: for "\\srv\pub\" the root
    // is 10, so the 7 characters "srv\pub" are checked.
    return HasPlainComponents(path + 2, root - 3, 0);
}

bool IsPlainPath(const wchar_t* path, size_t length) {
    const size_t root = RootLength(path, length);
    return root != 0 && root < length && HasPlainRoot(path, root) &&
           HasPlainComponents(path, length, root);
}

const wchar_t* RefusePath(std::wstring* value) {
    if (value->size() > ScanExclusions::kLongestPath) return L"too long";
    for (wchar_t c : *value) {
        if (IsWildcard(c)) return L"wildcard";
    }
    if (RootLength(value->c_str(), value->size()) == 0) return L"not a full path";
    // Folders are stored without a closing separator, which InExcludedFolder relies on. Only one
    // is dropped, so "C:\Tools\\" still ends in one and is refused below. The root check above
    // guarantees that the value is not empty.
    if (value->back() == kSeparator) value->pop_back();
    const size_t root = RootLength(value->c_str(), value->size());
    // "C:\" has become "C:" by now and has no root length left, so a whole drive cannot be
    // excluded; a share root fails the same way.
    if (root == 0 || root >= value->size()) return L"a drive or share root";
    if (!IsPlainPath(value->c_str(), value->size())) return L"not a plain path";
    return nullptr;
}

const wchar_t* RefuseExtension(std::wstring* value) {
    if (!value->empty() && (*value)[0] == L'.') value->erase(0, 1);
    if (value->empty()) return L"empty";
    if (value->size() > ScanExclusions::kLongestExtension) return L"too long";
    for (wchar_t c : *value) {
        if (IsWildcard(c)) return L"wildcard";
        // An inner dot is refused because HasExcludedExtension compares only what follows the last
        // dot: "tar.gz" could never match.
        if (IsForbidden(c) || c == kSeparator || c == L':' || c == L'.') return L"not an extension";
    }
    if (value->back() == L' ') return L"not an extension";
    return nullptr;
}

}  // namespace

ScanExclusions::ScanExclusions(SameTextIgnoringCase same) : m_same(same) {}

bool ScanExclusions::Add(ExclusionKind kind, const std::wstring& value,
                         std::vector<RefusedExclusion>* refused) {
    std::wstring normal = value;
    const wchar_t* reason =
        kind == EXCLUDED_EXTENSION ? RefuseExtension(&normal) : RefusePath(&normal);
    if (reason != nullptr) {
        if (refused) refused->push_back({kind, value, reason});
        return false;
    }
    std::vector<std::wstring>& values = kind == EXCLUDED_FOLDER      ? m_folders
                                        : kind == EXCLUDED_EXTENSION ? m_extensions
                                                                     : m_programs;
    // A duplicate is not stored again but still counts as accepted.
    if (!Contains(values, normal)) values.push_back(normal);
    return true;
}

bool ScanExclusions::Contains(const std::vector<std::wstring>& values,
                              const std::wstring& value) const {
    for (const std::wstring& known : values) {
        // The sizes are compared first, so "tmp" does not match "tmpx" and the comparison stays
        // within both texts.
        if (known.size() == value.size() && m_same(known.c_str(), value.c_str(), value.size()))
            return true;
    }
    return false;
}

bool ScanExclusions::Excludes(const wchar_t* path, size_t length) const {
    if (path == nullptr || (m_folders.empty() && m_extensions.empty())) return false;
    if (!IsPlainPath(path, length)) return false;
    return InExcludedFolder(path, length) || HasExcludedExtension(path, length);
}

bool ScanExclusions::InExcludedFolder(const wchar_t* path, size_t length) const {
    for (const std::wstring& folder : m_folders) {
        const size_t n = folder.size();
        // The separator test keeps "C:\Tools" from covering "C:\Tools2\a.txt", where index 8 holds
        // "2". The length test comes first so that index n is inside the path; the folder's own
        // path does not match.
        if (length > n && path[n] == kSeparator && m_same(path, folder.c_str(), n)) return true;
    }
    return false;
}

bool ScanExclusions::HasExcludedExtension(const wchar_t* path, size_t length) const {
    // Ends up just after the last dot of the file name, or at a separator when the name has none,
    // so a dot in a folder name is not taken for an extension. "C:\a\x.tmp" gives 7, leaving 3
    // characters.
    size_t dot = length;
    while (dot > 0 && path[dot - 1] != L'.' && path[dot - 1] != kSeparator) --dot;
    if (dot == 0 || path[dot - 1] != L'.') return false;
    const size_t n = length - dot;
    for (const std::wstring& extension : m_extensions) {
        if (extension.size() == n && m_same(path + dot, extension.c_str(), n)) return true;
    }
    return false;
}

const wchar_t* ExclusionValueName(ExclusionKind kind) {
    switch (kind) {
        case EXCLUDED_FOLDER:
            return SVC_EXCLUDED_FOLDERS_SETTING.name;
        case EXCLUDED_EXTENSION:
            return SVC_EXCLUDED_EXTENSIONS_SETTING.name;
        case EXCLUDED_PROGRAM:
            return SVC_EXCLUDED_PROGRAMS_SETTING.name;
    }
    return L"";
}
