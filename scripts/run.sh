#!/usr/bin/env bash
# Sets up everything and builds the service and its stand-ins.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset win64 >/dev/null
cmake --build --preset win64
