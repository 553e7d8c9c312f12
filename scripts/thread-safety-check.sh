#!/usr/bin/env bash
# thread-safety-check.sh [--target TRIPLET] [source.cpp...]
# Compiles the service's sources (every ResidentScanSvc/*/*.cpp unless files are named) with clang
# and its thread-safety analysis as an error: a guarded field used without its lock, a function
# that needs a lock called without it, a lock left held. They are Windows sources, so clang
# reads them through its MinGW target, syntax only, with the MinGW-w64 GCC's C++ library and
# Windows headers. First it proves on a fixture that a violation does fail, so that annotations
# that expand to nothing cannot pass unnoticed. Exits non-zero on any diagnostic.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
target=i686-w64-mingw32
if [ "${1:-}" = "--target" ]; then
  target=$2
  shift 2
fi
clang=${QOR_CLANGXX:-clang++}
gxx=$target-g++-posix

fail() {
  printf 'thread-safety-check: FAILED: %s\n' "$*" >&2
  exit 1
}
command -v "$clang" >/dev/null || fail "$clang is missing: scripts/bootstrap.sh installs clang"
command -v "$gxx" >/dev/null || fail "$gxx is missing: scripts/bootstrap.sh installs it"

# The MinGW GCC's C++ library and Windows headers; GCC's own intrinsic headers give way to
# clang's, which come with its resource folder.
system_dirs=()
while IFS= read -r dir; do
  dir=$(realpath -m "${dir# }")
  case "$dir" in
    */include/c++* | */$target/include) system_dirs+=(-isystem "$dir") ;;
  esac
done < <("$gxx" -E -x c++ - -v </dev/null 2>&1 |
  sed -n '/#include <...> search starts here/,/End of search list/p' | sed '1d;$d')
[ "${#system_dirs[@]}" -ge 4 ] || fail "no C++ and Windows header folders from $gxx"
resource=$("$clang" -print-resource-dir)

project_dirs=()
for dir in "$checkout"/common/ "$checkout"/ResidentScanSvc/ "$checkout"/client/core/qor_file_management/src/encrypted_file/; do
  project_dirs+=(-I "${dir%/}")
done
flags=(--target="$target" -std=c++17 -fsyntax-only -nostdinc "${system_dirs[@]}"
  -isystem "$resource/include" "${project_dirs[@]}"
  -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601 -Wthread-safety -Werror)

# Each marked line of the fixture must be reported, and nothing else.
fixture="$checkout/tests/thread_safety/violations.cpp"
expected=$(grep -n 'expected: thread-safety' "$fixture" | cut -d: -f1 | sort -n | tr '\n' ' ')
found=$("$clang" "${flags[@]}" -Wno-error "$fixture" 2>&1 |
  sed -n 's/^[^:]*violations\.cpp:\([0-9]*\):[0-9]*: warning: .*\[-Wthread-safety.*/\1/p' |
  sort -n | tr '\n' ' ' || true)
if [ -z "$expected" ] || [ "$found" != "$expected" ]; then
  "$clang" "${flags[@]}" -Wno-error "$fixture" >&2 || true
  fail "the fixture's violations on lines ${expected}were reported on lines ${found:-none }: the check does not see them"
fi
printf 'thread-safety-check: the fixture'\''s violations are reported (lines %s)\n' "${expected% }"

if [ "$#" -gt 0 ]; then
  sources=("$@")
else
  sources=()
  for source in "$checkout"/ResidentScanSvc/*/*.cpp; do
    # Built only natively, with no Windows API.
    case "$source" in *_native.cpp) continue ;; esac
    sources+=("$source")
  done
fi
failed=0
for source in "${sources[@]}"; do
  if ! "$clang" "${flags[@]}" "$source"; then
    printf 'thread-safety-check: %s\n' "${source#"$checkout"/}" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] || fail "clang -Wthread-safety found the diagnostics above"
printf 'thread-safety-check: %d sources clean for %s\n' "${#sources[@]}" "$target"
