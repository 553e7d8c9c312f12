#!/usr/bin/env bash
# Runs every benchmark of the win64 build under wine64 and prints one table (Markdown), headed by
# the machine it ran on.
# Usage: bash bench/run.sh [build dir]
#   default build/win64, configured and built first; a given build dir must hold the built
#   benchmarks already.
# Exits 1 when a benchmark fails or prints no figure; its row then says so.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/win64}
wine=${QOR_WINE:-/usr/lib/wine/wine64}
if [ "$build" = build/win64 ]; then
  cmake --preset win64 >/dev/null && cmake --build --preset win64 >/dev/null
fi
shopt -s nullglob
benches=("$build"/bin/bench_*.exe)
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench/run.sh: no bench_*.exe in $build/bin; build the benchmarks first" >&2
  exit 1
fi

source scripts/wine-env.sh
export WINEPREFIX="$(realpath "$build")/bench-wineprefix"
bash scripts/wine-prefix.sh init "$WINEPREFIX" >&2
trap 'bash scripts/wine-prefix.sh stop "$WINEPREFIX"' EXIT

rows=()
failed=0
for exe in "${benches[@]}"; do
  name=$(basename "$exe" .exe)
  echo "running $name" >&2
  # From the programs' folder, where the stand-in DLLs and the engine database are.
  status=0
  output=$(cd "$build/bin" && "$wine" "./$name.exe" 2>/dev/null | tr -d '\r') || status=$?
  found=0
  while IFS= read -r line; do
    if [[ $line == BENCH\|* ]]; then
      rows+=("$line")
      found=1
    fi
  done <<<"$output"
  if [ "$status" -ne 0 ] || [ "$found" -eq 0 ]; then
    rows+=("BENCH|$name|failed (exit $status)|-|-|-")
    failed=1
  fi
done

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
printf 'Machine: %s CPUs, %s; %s; %s\n\n' "$(nproc)" "${cpu:-unknown CPU}" \
  "$("$wine" --version 2>/dev/null || echo 'Wine version unknown')" "$(date -u '+%Y-%m-%d %H:%M UTC')"
printf '| benchmark | figure | baseline | ratio | target |\n|---|---|---|---|---|\n'
for line in "${rows[@]}"; do
  IFS='|' read -r _ name figure baseline ratio target <<<"$line"
  printf '| %s | %s | %s | %s | %s |\n' "$name" "$figure" "$baseline" "$ratio" "$target"
done
exit "$failed"
