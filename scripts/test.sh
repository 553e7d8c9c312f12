#!/usr/bin/env bash
# Sets up everything on a fresh machine, builds every preset and runs every test:
# unit and end-to-end tests under wine64, the sanitizer build and bounded fuzz runs natively,
# and the static checks of the 32-bit product.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh

step() { printf '\n==> %s\n' "$*"; }
failures=()
run() {
  local what=$1
  shift
  step "$what"
  "$@" || failures+=("$what")
}

bash scripts/bootstrap.sh || exit 1
for preset in win64 win32 native; do
  step "configure $preset"
  cmake --preset "$preset" >/dev/null || { failures+=("configure $preset"); continue; }
  run "build $preset" cmake --build --preset "$preset"
done
run "tests win64 (under wine64)" ctest --preset win64
run "tests native (ASan, UBSan, fuzzing)" ctest --preset native
run "checks win32 (imports and exports)" bash scripts/check-win32.sh build/win32
run "chaos checker (its own tests)" python3 -m unittest discover -s scripts/chaos -p 'test_*.py'
# Last: three minutes of random faults against the service, with a fixed seed so that every run
# of the tests asks the same of it; the seed and the run's minimum are printed first.
run "chaos run (3 minutes, seed 2917)" bash scripts/chaos.sh --minutes 3 --seed 2917

if [ "${#failures[@]}" -gt 0 ]; then
  printf '\nFAILED: %s\n' "${failures[@]}"
  exit 1
fi
printf '\nAll builds and tests passed.\n'
