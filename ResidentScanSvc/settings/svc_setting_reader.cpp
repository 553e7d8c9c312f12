/*
 * Reads service settings from two registry keys under HKEY_LOCAL_MACHINE and reports the values it
 * turns down. A DWORD setting is looked up in the policy key and then in the parameters key, and
 * the first acceptable value wins over the default. Refusals met on the way are gathered with
 * their reason and completed once the winner is known, ready to be turned into a sentence. A list
 * setting is read from the one source the caller names, with no fallback or item checks here.
 */
#include "svc_setting_reader.h"

#include <cwchar>

namespace {

const wchar_t* KeyOf(SvcSettingSource source) {
    return source == SVC_SOURCE_POLICY ? SVC_POLICY_KEY : SVC_PARAMETERS_KEY;
}

// Any type is let through so that a value of another type is told apart from a missing one. Every
// other failure, such as data larger than a DWORD, also counts as the wrong type.
SvcReadResult ReadDword(SvcSettingSource source, const wchar_t* name, DWORD* value) {
    DWORD type = 0;
    DWORD size = sizeof(*value);
    const LSTATUS status =
        RegGetValueW(HKEY_LOCAL_MACHINE, KeyOf(source), name, RRF_RT_ANY, &type, value, &size);
    if (status == ERROR_FILE_NOT_FOUND) return SVC_VALUE_MISSING;
    if (status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(*value))
        return SVC_VALUE_READ;
    return SVC_VALUE_WRONG_TYPE;
}

}  // namespace

const wchar_t* SvcSettingSourceName(SvcSettingSource source) {
    switch (source) {
        case SVC_SOURCE_POLICY:
            return L"policy";
        case SVC_SOURCE_LOCAL:
            return L"local";
        case SVC_SOURCE_DEFAULT:
            break;
    }
    return L"default";
}

// A policy value of 5000 for a setting bounded by 1 and 4095 ends in "refused: not 1 to 4095; the
// default applies" when no local value is accepted.
std::wstring SvcDescribeRefusal(const SvcSettingRefusal& refusal) {
    std::wstring text = refusal.source == SVC_SOURCE_POLICY ? L"Policy " : L"";
    text += refusal.setting + L" value \"" + refusal.value + L"\" refused: " + refusal.reason;
    if (refusal.applies != refusal.source)
        text += std::wstring(L"; the ") +
                (refusal.applies == SVC_SOURCE_LOCAL ? L"local value" : L"default") + L" applies";
    return text;
}

SvcDwordSetting SvcReadDwordSetting(const SvcSettingSpec& spec,
                                    std::vector<SvcSettingRefusal>* refused) {
    std::vector<SvcSettingRefusal> refusals;
    SvcDwordSetting setting{spec.default_value, SVC_SOURCE_DEFAULT};
    // Highest rank first: an accepted policy value ends the loop, so the local value is then
    // neither read nor reported.
    for (SvcSettingSource source : {SVC_SOURCE_POLICY, SVC_SOURCE_LOCAL}) {
        DWORD value = 0;
        const SvcReadResult read = ReadDword(source, spec.name, &value);
        if (read == SVC_VALUE_MISSING) continue;
        if (read == SVC_VALUE_WRONG_TYPE) {
            refusals.push_back({spec.name, source, L"", L"not a DWORD"});
            continue;
        }
        // A clamped setting cannot fail the range check below: with bounds 1 and 1000, 0 becomes 1
        // and 5000 becomes 1000.
        if (spec.clamped) {
            value = value < spec.minimum ? spec.minimum : value;
            value = value > spec.maximum ? spec.maximum : value;
        }
        if (value < spec.minimum || value > spec.maximum) {
            refusals.push_back({spec.name, source, std::to_wstring(value),
                                L"not " + std::to_wstring(spec.minimum) + L" to " +
                                    std::to_wstring(spec.maximum)});
            continue;
        }
        setting = {value, source};
        break;
    }
    // What applies instead is known only after the loop, so the refusals wait in a local list
    // until here. The caller's earlier ones are kept.
    if (refused != nullptr) {
        for (SvcSettingRefusal& refusal : refusals) {
            refusal.applies = setting.source;
            refused->push_back(std::move(refusal));
        }
    }
    return setting;
}

SvcReadResult SvcReadMultiString(SvcSettingSource source, const wchar_t* name,
                                 std::vector<std::wstring>* values) {
    // Emptied first, so the caller finds no old items when the value is missing or of the wrong
    // type.
    values->clear();
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status =
        RegGetValueW(HKEY_LOCAL_MACHINE, KeyOf(source), name, RRF_RT_ANY, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return SVC_VALUE_MISSING;
    if (status != ERROR_SUCCESS || type != REG_MULTI_SZ) return SVC_VALUE_WRONG_TYPE;
    // Room for the two terminators a value written without them lacks.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    // The two spare characters are left out of the size offered, so they stay zero and the walk
    // below ends inside the buffer even for unterminated data.
    size = static_cast<DWORD>((buffer.size() - 2) * sizeof(wchar_t));
    status = RegGetValueW(HKEY_LOCAL_MACHINE, KeyOf(source), name, RRF_RT_REG_MULTI_SZ, nullptr,
                          buffer.data(), &size);
    // The value may have been deleted since its size was asked.
    if (status == ERROR_FILE_NOT_FOUND) return SVC_VALUE_MISSING;
    if (status != ERROR_SUCCESS) return SVC_VALUE_WRONG_TYPE;
    // Each step skips one string and its terminator; an empty string ends the list, so a value
    // holding none is read successfully with no items.
    for (const wchar_t* text = buffer.data(); *text != L'\0'; text += wcslen(text) + 1)
        values->emplace_back(text);
    return SVC_VALUE_READ;
}
