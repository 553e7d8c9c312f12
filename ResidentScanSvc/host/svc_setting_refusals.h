#pragma once
// Every value under the policy and Parameters keys that the service does not apply as written: a
// refused value, a value of the wrong type, and a value name the service does not know. The
// service names them in one event at start and at each reload; qorctl status shows them.
#include <vector>

#include "svc_scan_settings.h"

// The refusals of a reading of the settings, then the unknown value names of both keys as they
// are now.
std::vector<SvcSettingRefusal> SvcSettingRefusals(const SvcScanSettings& settings);
