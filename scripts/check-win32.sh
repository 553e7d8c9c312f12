#!/usr/bin/env bash
# Static checks of the i686 build, also where it cannot run: every program and library is a
# 32-bit PE file that needs no MinGW runtime DLL, and the stand-ins export what the service loads.
set -euo pipefail
dir=${1:-build/win32}
objdump=i686-w64-mingw32-objdump
status=0
mapfile -t binaries < <(find "$dir" -maxdepth 3 \( -iname '*.exe' -o -iname '*.dll' \) -not -path '*/CMakeFiles/*' | sort)
[ "${#binaries[@]}" -gt 0 ] || { echo "check-win32: nothing built in $dir" >&2; exit 1; }
for bin in "${binaries[@]}"; do
  if ! "$objdump" -f "$bin" | grep -q 'file format pei-i386'; then
    echo "check-win32: $bin is not a 32-bit PE file" >&2
    status=1
  fi
  if "$objdump" -p "$bin" | grep -i -E 'DLL Name: (libstdc|libgcc|libwinpthread)' >/dev/null; then
    echo "check-win32: $bin needs a MinGW runtime DLL" >&2
    status=1
  fi
done
check_exports() {
  local dll=$1
  shift
  [ -f "$dll" ] || { echo "check-win32: $dll is missing" >&2; status=1; return 0; }
  local exports
  exports=$("$objdump" -p "$dll")
  for fn in "$@"; do
    grep -q -E "\\b$fn\\b" <<<"$exports" || { echo "check-win32: $dll lacks export $fn" >&2; status=1; }
  done
}
# The stand-ins beside the service; the fault tests keep deliberately broken copies elsewhere.
check_exports "$dir/bin/SCAN.DLL" ScanEngine_Initialize ScanEngine_CreateInstance \
  ScanEngine_SetIntOption ScanEngine_ScanObjectByHandle ScanEngine_ScanObject \
  ScanEngine_DestroyInstance ScanEngine_Uninitialize
check_exports "$dir/bin/QORFLT.DLL" FlQueryDriver FlSetOpt FlSetOptVarlen \
  FlStartScanner2 FlStopScanner FlStopDriver FlInvalidateCacheEntryOfFile
echo "check-win32: ${#binaries[@]} binaries checked"
exit $status
