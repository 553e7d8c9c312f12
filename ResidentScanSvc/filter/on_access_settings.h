#pragma once
// The administrator's scan settings in force for file accesses: the exclusions that the
// scan-request callback consults, the answer to a scan that did not complete, the programs handed
// to the filter library as trusted after the suite's own, and the largest file scanned on access.
// Replaced as a whole at a reload while accesses go on; an access sees the old set
// or the new one, never a mix.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scan_exclusions.h"

// 10 MiB, the limit before it became a setting.
constexpr uint32_t ON_ACCESS_DEFAULT_MAX_FILE_BYTES = 10u * 1024u * 1024u;

// Puts a set in force; null: none.
void SetOnAccessExclusions(std::shared_ptr<const ScanExclusions> exclusions);
// The set in force (never null).
std::shared_ptr<const ScanExclusions> OnAccessExclusions();
// True when the access to path is answered without a scan.
bool IsExcludedAccess(const wchar_t* path) noexcept;

// Whether a file that is not blocked is denied when its scan did not complete (the default), or
// allowed, as an administrator who prefers availability may choose.
void SetOnAccessDenyOnScanFailure(bool deny);
bool OnAccessDenyOnScanFailure() noexcept;

// The largest file scanned on access. The service applies it itself, after the black list was
// consulted, so a blocked file above it is still denied: the library hands over every file.
void SetOnAccessMaxFileBytes(uint32_t bytes);
uint32_t OnAccessMaxFileBytes();
// True when the open file is larger than the limit in force; false when its size is unknown
// (it is then scanned).
bool IsAboveOnAccessMaxFileBytes(void* file) noexcept;
// The size the library is given: every file, whatever the limit.
constexpr uint64_t ON_ACCESS_LIBRARY_MAX_SCAN_SIZE = UINT64_MAX;

// Hands each program to the library as trusted; the library only ever adds, so a program taken
// out of the settings stays trusted until the filter connection starts anew. The number the
// library refused.
size_t RegisterExcludedPrograms(const std::vector<std::wstring>& programs);
