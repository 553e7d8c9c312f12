#pragma once
// Every value under the Parameters key that the service does not apply as written: a refused
// value, a value of the wrong type, and a value name the service does not know. The service
// names them in one event at start and at each reload; qorctl status shows them.
#include <string>
#include <vector>

#include "svc_scan_settings.h"

struct SvcRefusal {
    std::wstring setting;  // the value's name
    std::wstring value;    // as text; the type's name for a value of the wrong type
    std::wstring reason;
};

// The refusals of a reading of the settings and of the Parameters key as it is now.
std::vector<SvcRefusal> SvcSettingRefusals(const SvcScanSettings& settings);

// "<setting> value "<value>" refused: <reason>".
std::wstring SvcDescribeRefusal(const SvcRefusal& refusal);
