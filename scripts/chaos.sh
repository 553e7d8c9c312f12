#!/usr/bin/env bash
# scripts/chaos.sh [--preset win32|win64] [--minutes N] [--seed S] [--no-restarts]
# [--restart-slot S] [--known-open NAMES]: the service
# under random faults from several actors at once, every promise checked as the run goes; the
# seed, printed first, replays the actions, and the minimum the run must reach is printed with it.
# Sets up and builds what it needs (the service, the stand-ins, fltsim, qorctl) and runs in
# build/chaos. The default preset is the product, win32, run inside the test root, where this
# machine can run it; else win64.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh

preset=
args=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --preset)
      preset=${2:?--preset win32|win64}
      shift 2
      ;;
    *)
      args+=("$1")
      shift
      ;;
  esac
done

bash scripts/bootstrap.sh
[ -n "$preset" ] || preset=$(bash scripts/test-root.sh preset)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target ResidentScanSvc msg_defs qor_qorflt_dll qor_scan_dll fltsim qorctl
chaos=(python3 scripts/chaos/chaos.py --bin "$PWD/build/$preset/bin" "${args[@]}")
if [ "$preset" = win32 ]; then
  exec bash scripts/test-root.sh run "${chaos[@]}"
fi
exec "${chaos[@]}"
