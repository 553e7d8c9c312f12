#!/usr/bin/env bash
# scripts/chaos.sh [--minutes N] [--seed S] [--no-restarts]: the service under random faults from
# several actors at once, every promise checked as the run goes; the seed, printed first, replays
# the actions, and the minimum the run must reach is printed with it.
# Sets up and builds what it needs (the service, the stand-ins, fltsim, qorctl); runs in
# build/chaos.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh

bash scripts/bootstrap.sh
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target ResidentScanSvc msg_defs qor_qorflt_dll qor_scan_dll fltsim qorctl
exec python3 scripts/chaos/chaos.py "$@"
