#pragma once
// Reads a setting of the table from where an administrator set it: the policy key, written by
// Group Policy, outranks the service's Parameters key value by value; a value missing from both
// gives the default. Each value is validated as untrusted input; a refused one is returned with
// its reason and never applied in part: the next source applies instead.
#include <windows.h>

#include <string>
#include <vector>

#include "svc_setting_table.h"

// The service's Parameters key under HKEY_LOCAL_MACHINE, named once for the wide and the ANSI
// readers (the black list's file settings read it narrow).
#define SVC_PARAMETERS_KEY_TEXT "SYSTEM\\CurrentControlSet\\Services\\QorOAScanner\\Parameters"
constexpr const wchar_t* SVC_PARAMETERS_KEY = L"" SVC_PARAMETERS_KEY_TEXT;
constexpr const char* SVC_PARAMETERS_KEY_ANSI = SVC_PARAMETERS_KEY_TEXT;
constexpr const wchar_t* SVC_POLICY_KEY = L"SOFTWARE\\Policies\\Qor\\QorOAScanner";

// Highest rank last.
enum SvcSettingSource { SVC_SOURCE_DEFAULT, SVC_SOURCE_LOCAL, SVC_SOURCE_POLICY };

// "default", "local" or "policy".
const wchar_t* SvcSettingSourceName(SvcSettingSource source);

struct SvcSettingRefusal {
    std::wstring setting;
    SvcSettingSource source = SVC_SOURCE_LOCAL;
    // The value as text; empty when its type was wrong.
    std::wstring value;
    std::wstring reason;
    // What is in force instead.
    SvcSettingSource applies = SVC_SOURCE_DEFAULT;
};

// "<setting> value "<value>" refused: <reason>", the policy's named as "Policy <setting> ...",
// then "; the local value applies" or "; the default applies" when another source applies.
std::wstring SvcDescribeRefusal(const SvcSettingRefusal& refusal);

struct SvcDwordSetting {
    uint32_t value = 0;
    SvcSettingSource source = SVC_SOURCE_DEFAULT;
};

// A DWORD setting; refusals are appended to refused when it is not null.
SvcDwordSetting SvcReadDwordSetting(const SvcSettingSpec& spec,
                                    std::vector<SvcSettingRefusal>* refused);

enum SvcReadResult { SVC_VALUE_MISSING, SVC_VALUE_READ, SVC_VALUE_WRONG_TYPE };

// A list setting's items as one source holds them; the items are validated by their user.
SvcReadResult SvcReadMultiString(SvcSettingSource source, const wchar_t* name,
                                 std::vector<std::wstring>* values);
