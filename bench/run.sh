#!/usr/bin/env bash
# Runs every benchmark of the product (the i686 build, under Wine's WoW64 in the test root) and
# prints one table (Markdown), headed by the machine it ran on; the on-access and pipe rows also
# show the x86_64 sibling's figures, measured in the same run. Where this machine cannot run the
# product, the table holds the x86_64 build's figures and its heading says why.
# Usage: bash bench/run.sh   (configures and builds both presets first)
# Exits 1 when a benchmark fails or prints no figure; its row then says so.
set -euo pipefail
cd "$(dirname "$0")/.."
# The sibling is measured for the rows that compare the two builds' scanning and pipe paths.
sibling_benches=(bench_onaccess bench_service_onaccess bench_pipe)

if [ -z "${QOR_TEST_ROOT:-}" ]; then
  bash scripts/bootstrap.sh >&2
  for preset in win32 win64; do
    cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" >/dev/null
  done
  if reason=$(bash scripts/test-root.sh usable); then
    exec bash scripts/test-root.sh run bash bench/run.sh
  fi
  export QOR_BENCH_PRESET=win64 QOR_BENCH_NOTE="the 32-bit product cannot run here ($reason)"
fi

product=build/${QOR_BENCH_PRESET:-win32} sibling=build/win64
source scripts/wine-env.sh
wine=${QOR_WINE:-/usr/bin/wine}
failed=0
declare -A sibling_rows=()
product_rows=()

# run_bench <build> <name>: prints the BENCH| lines of one benchmark, or a failed row.
run_bench() {
  local build=$1 name=$2 status=0 output found=0 line
  echo "running $name ($build)" >&2
  # From the programs' folder, where the stand-in DLLs and the engine database are.
  output=$(cd "$build/bin" && "$wine" "./$name.exe" 2>/dev/null | tr -d '\r') || status=$?
  while IFS= read -r line; do
    if [[ $line == BENCH\|* ]]; then
      echo "$line"
      found=1
    fi
  done <<<"$output"
  if [ "$status" -ne 0 ] || [ "$found" -eq 0 ]; then
    echo "BENCH|$name|failed (exit $status)|-|-|-"
    return 1
  fi
}

# with_prefix <build> <command...>: a private prefix for the build's benchmarks, ended afterwards.
with_prefix() {
  local build=$1 status=0
  shift
  export WINEPREFIX="$(realpath "$build")/bench-wineprefix"
  bash scripts/wine-prefix.sh init "$WINEPREFIX" >&2
  "$@" || status=$?
  bash scripts/wine-prefix.sh stop "$WINEPREFIX"
  return "$status"
}

measure_product() {
  local exe line
  shopt -s nullglob
  local benches=("$product"/bin/bench_*.exe)
  [ ${#benches[@]} -gt 0 ] || { echo "bench/run.sh: no bench_*.exe in $product/bin" >&2; exit 1; }
  for exe in "${benches[@]}"; do
    while IFS= read -r line; do product_rows+=("$line"); done < <(run_bench "$product" "$(basename "$exe" .exe)" || echo FAILED)
  done
}

measure_sibling() {
  local name line
  for name in "${sibling_benches[@]}"; do
    while IFS= read -r line; do
      [ "$line" = FAILED ] && { failed=1; continue; }
      IFS='|' read -r _ row figure _ ratio _ <<<"$line"
      sibling_rows[$row]="$figure|$ratio"
    done < <(run_bench "$sibling" "$name" || echo FAILED)
  done
}

with_prefix "$product" measure_product
[ "$product" = "$sibling" ] || with_prefix "$sibling" measure_sibling

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
build_note="the i686 product in WoW64"
[ "$product" = "$sibling" ] && build_note="the x86_64 build: ${QOR_BENCH_NOTE:-}"
printf 'Machine: %s CPUs, %s; %s; %s; %s\n\n' "$(nproc)" "${cpu:-unknown CPU}" \
  "$("$wine" --version 2>/dev/null || echo 'Wine version unknown')" "$build_note" \
  "$(date -u '+%Y-%m-%d %H:%M UTC')"
printf '| benchmark | figure | baseline | ratio | target | x64 figure | x64 ratio |\n'
printf '|---|---|---|---|---|---|---|\n'
for line in "${product_rows[@]}"; do
  [ "$line" = FAILED ] && { failed=1; continue; }
  IFS='|' read -r _ name figure baseline ratio target <<<"$line"
  IFS='|' read -r x64_figure x64_ratio <<<"${sibling_rows[$name]:--|-}"
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$figure" "$baseline" "$ratio" "$target" \
    "$x64_figure" "$x64_ratio"
done
exit "$failed"
