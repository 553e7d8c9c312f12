#!/usr/bin/env bash
# fuzz-run.sh <fuzzer> <seed corpus> <work dir> <seconds>: a bounded libFuzzer run that starts from
# the seeds; new inputs go to the work dir, never into the repository's corpus.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
mkdir -p "$work"
exec "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 "$work" "$seeds"
