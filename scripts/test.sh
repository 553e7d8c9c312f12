#!/usr/bin/env bash
# Sets up everything on a fresh machine, builds every preset and runs every test: the product's
# (the i686 build: unit, end-to-end, faults, stress and package tests) under Wine's WoW64 in the
# test root, the x86_64 sibling's under Debian 12's wine64, the sanitizer build and bounded fuzz
# runs natively, the static checks of the 32-bit binaries, and a chaos run against the service.
# Where this machine cannot execute 32-bit code at all, the product's tests are reported as not
# run, with the reason, and everything else runs.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh

step() { printf '\n==> %s\n' "$*"; }
failures=()
not_run=()
run() {
  local what=$1
  shift
  step "$what"
  "$@" || failures+=("$what")
}
# A test run of a build: on failure, what its failed tests said is repeated at the end.
failed_builds=()
run_tests() {
  local what=$1 build=$2
  shift 2
  local before=${#failures[@]}
  run "$what" "$@"
  [ "${#failures[@]}" -eq "$before" ] || failed_builds+=("$build")
}

bash scripts/bootstrap.sh || exit 1
for preset in win32 win64 native; do
  step "configure $preset"
  cmake --preset "$preset" >/dev/null || { failures+=("configure $preset"); continue; }
  run "build $preset" cmake --build --preset "$preset"
done
product_tests="tests win32, the product (Wine WoW64 in the test root)"
product_long_tests='^(e2e_scan_delete_swap|e2e_administrator_decisions|e2e_package|e2e_service.*|faults_list_file|stress_.*)$'
status=0
reason=$(bash scripts/test-root.sh usable) || status=$?
case "$status" in
  0) run_tests "$product_tests" build/win32 bash scripts/test-root.sh run ctest --preset win32 ;;
  3)
    # The machine cannot run 32-bit code: the same root on an emulated machine does, some five
    # times slower. There the product's unit, fault-guard, save and on-access tests run; the long
    # end-to-end, package and stress tests, whose x86_64 twins run below, would take the whole
    # time budget (and pass their timeouts).
    if emulated=$(bash scripts/test-root.sh emulated); then
      run_tests "$product_tests, on an emulated machine, without its long tests ($reason)" \
        build/win32 bash scripts/test-root.sh run ctest --preset win32 -E "$product_long_tests"
      not_run+=("the product's long tests ($product_long_tests): this machine runs 32-bit code only emulated, too slowly for them")
    else
      step "$product_tests: NOT RUN: $reason; $emulated"
      not_run+=("$product_tests: $reason; $emulated")
    fi
    ;;
  *) failures+=("$product_tests: $reason") ;;
esac
run_tests "tests win64 (under wine64)" build/win64 ctest --preset win64
run_tests "tests native (ASan, UBSan, fuzzing, thread-safety analysis)" build/native ctest --preset native
run "checks win32 (imports and exports)" bash scripts/check-win32.sh build/win32
run "chaos checker (its own tests)" python3 -m unittest discover -s scripts/chaos -p 'test_*.py'
run "memory slope judgement (its own tests)" python3 -m unittest discover -s scripts/memory_slope -p 'test_*.py'
# Last: three minutes of random faults against the service (the product where it runs), with a
# fixed seed so that every run of the tests asks the same of it; the seed and the run's minimum are
# printed first.
run "chaos run (3 minutes, seed 2917)" bash scripts/chaos.sh --minutes 3 --seed 2917

if [ "${#not_run[@]}" -gt 0 ]; then
  printf '\nNOT RUN on this machine: %s\n' "${not_run[@]}"
fi
for build in "${failed_builds[@]}"; do
  printf '\nWhat the failed tests of %s said:\n' "$build"
  bash scripts/test-failures.sh "$build"
done
if [ "${#failures[@]}" -gt 0 ]; then
  printf '\nFAILED: %s\n' "${failures[@]}"
  exit 1
fi
if [ "${#not_run[@]}" -gt 0 ]; then
  printf '\nAll builds and every test this machine can run passed.\n'
else
  printf '\nAll builds and tests passed.\n'
fi
