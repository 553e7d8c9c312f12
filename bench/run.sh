#!/usr/bin/env bash
# Runs every benchmark of the win64 build under wine64 and prints one table.
# Usage: bash bench/run.sh [build dir]   (default build/win64, built first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/win64}
if [ "$build" = build/win64 ]; then
  cmake --preset win64 >/dev/null && cmake --build --preset win64 >/dev/null
fi
export WINEPREFIX="$PWD/$build/bench-wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
bash scripts/wine-prefix.sh init "$WINEPREFIX"
trap 'bash scripts/wine-prefix.sh stop "$WINEPREFIX"' EXIT
lines=()
for exe in "$build"/bin/bench_*.exe; do
  echo "running $(basename "$exe")" >&2
  while IFS= read -r line; do
    [[ $line == BENCH\|* ]] && lines+=("$line")
  done < <(cd "$build/bin" && /usr/lib/wine/wine64 "./$(basename "$exe")")
done
printf '| benchmark | figure | baseline | ratio | target |\n|---|---|---|---|---|\n'
for line in "${lines[@]}"; do
  IFS='|' read -r _ name fig base ratio target <<<"$line"
  printf '| %s | %s | %s | %s | %s |\n' "$name" "$fig" "$base" "$ratio" "$target"
done
