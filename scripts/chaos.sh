#!/usr/bin/env bash
# scripts/chaos.sh [--minutes N] [--seed S]: the service under random faults from several actors
# at once, every promise checked as the run goes; the seed, printed first, replays the actions.
# Needs the win64 build (service, stand-ins, fltsim, qorctl); runs in build/chaos.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 scripts/chaos/chaos.py "$@"
