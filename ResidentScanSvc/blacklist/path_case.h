#pragma once
// Windows' case-blind rule for names: two names are one name when their UTF-16 units agree after
// the system's upper-case table, the table the file system uses and CompareStringOrdinal(...,
// TRUE) applies. No locale takes part, so a Turkish or any other user setting changes nothing.
//
// The native build (sanitizers, fuzzing) has no such table: it folds ASCII letters only.
#include <string>
#include <string_view>

// The unit's upper-case form by the system's table.
wchar_t UpcasePathUnit(wchar_t unit);

// The text with every unit upper-cased by UpcasePathUnit: a key under which every spelling of a
// wide name is found.
std::wstring UpcasePath(std::wstring_view text);

// Orders narrow paths in the system's ANSI code page as their wide forms, upper-cased, compare
// unit by unit: negative, 0 (one name, whatever the case of its letters) or positive.
int CompareAnsiPathsCaseBlind(std::string_view left, std::string_view right);

// A map order by that rule; lookups by std::string_view copy nothing.
struct CaseBlindPathLess {
    using is_transparent = void;
    bool operator()(std::string_view left, std::string_view right) const {
        return CompareAnsiPathsCaseBlind(left, right) < 0;
    }
};
