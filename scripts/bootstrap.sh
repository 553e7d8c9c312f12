#!/usr/bin/env bash
# Installs the toolchain, builds the Windows dependencies from Debian's source packages, and
# makes the test root in which the Windows programs run (scripts/test-root.sh).
# Idempotent: a second run only checks and takes seconds. Prints each step; stops on the first
# failing step with a message naming it.
set -euo pipefail

CACHE_ROOT="${QOR_DEPS_CACHE:-/var/cache/qor-deps}"
TARGETS=(x86_64-w64-mingw32 i686-w64-mingw32)
PACKAGES=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64
  binutils-mingw-w64-i686 cmake ninja-build make perl wine wine64 clang libclang-rt-14-dev
  dpkg-dev clang-format googletest libgtest-dev libgmock-dev libssl-dev libtinyxml-dev xxd wixl
  procps mount util-linux python3 debootstrap qemu-system-x86 e2fsprogs)
# Every external command the scripts, builds and tests call, with the package that brings it.
COMMANDS=(
  "cmake cmake" "ctest cmake" "ninja ninja-build" "make make" "perl perl"
  "x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix"
  "x86_64-w64-mingw32-gcc-posix gcc-mingw-w64-x86-64-posix"
  "i686-w64-mingw32-g++-posix g++-mingw-w64-i686-posix"
  "i686-w64-mingw32-gcc-posix gcc-mingw-w64-i686-posix"
  "x86_64-w64-mingw32-windres binutils-mingw-w64-x86-64"
  "x86_64-w64-mingw32-windmc binutils-mingw-w64-x86-64"
  "x86_64-w64-mingw32-ar binutils-mingw-w64-x86-64"
  "x86_64-w64-mingw32-objdump binutils-mingw-w64-x86-64"
  "i686-w64-mingw32-windres binutils-mingw-w64-i686"
  "i686-w64-mingw32-windmc binutils-mingw-w64-i686"
  "i686-w64-mingw32-ar binutils-mingw-w64-i686"
  "i686-w64-mingw32-objdump binutils-mingw-w64-i686"
  "wine wine" "wineserver wine" "wineboot wine" "/usr/lib/wine/wine64 wine64"
  "clang clang" "clang++ clang" "clang-format clang-format" "xxd xxd" "wixl wixl"
  "apt-get apt" "apt-cache apt" "dpkg-source dpkg-dev" "dpkg-query dpkg"
  "python3 python3" "ps procps" "mount mount" "umount mount" "mountpoint util-linux"
  "debootstrap debootstrap" "unshare util-linux" "chroot coreutils" "sha256sum coreutils"
  "awk mawk" "sed sed" "grep grep" "find findutils" "xargs findutils" "cmp diffutils"
  "qemu-system-x86_64 qemu-system-x86" "/usr/lib/qemu/virtiofsd qemu-system-common" "mkfs.ext4 e2fsprogs" "tar tar" "gzip gzip" "xz xz-utils" "realpath coreutils" "stat coreutils" "dd coreutils")
JOBS="$(nproc)"
source "$(dirname "$0")/apt-sources.sh"

step() { printf '\n==> %s\n' "$*"; }
fail() {
  printf 'bootstrap: FAILED: %s\n' "$*" >&2
  exit 1
}
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ "${#missing[@]}" = 0 ]; then
    step "packages: all present"
    return
  fi
  step "packages: installing ${missing[*]}"
  as_root apt-get update -q || fail "apt-get update"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" || fail "apt-get install ${missing[*]}"
}

# Names every command that is still missing after the install, with its package, and fails.
check_commands() {
  local entry cmd pkg missing=()
  for entry in "${COMMANDS[@]}"; do
    read -r cmd pkg <<<"$entry"
    command -v "$cmd" >/dev/null 2>&1 || missing+=("$cmd (package $pkg)")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    fail "missing commands: ${missing[*]}"
  fi
  step "commands: all ${#COMMANDS[@]} present"
}

# Source entries beside the machine's binary ones, from the same mirrors.
enable_deb_src() {
  local list=/etc/apt/sources.list.d/qor-deb-src.sources codename new
  if [ -f "$list" ]; then
    return
  fi
  step "apt: adding deb-src entries"
  codename=$(apt_codename)
  new=$(mktemp)
  apt_write_sources "$new" deb-src "$codename" "$codename-updates" "$codename-security" ||
    fail "no Debian mirror for ${codename:-this release} in this machine's apt sources"
  as_root install -m 0644 "$new" "$list" || fail "writing $list"
  rm -f "$new"
  # Taken out again on failure, so that the next run adds it anew.
  as_root apt-get update -q || { as_root rm -f "$list"; fail "apt-get update with deb-src"; }
}

source_versions() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V -r
}

# Unpacks the newest of Debian's source versions that the mirrors serve (a security update's
# files can be missing) into $CACHE_ROOT/src, once; echoes "version tree".
fetch_source() {
  local pkg=$1 version dir
  for version in $(source_versions "$pkg"); do
    dir="$CACHE_ROOT/src/$pkg-$version"
    if [ ! -f "$dir/.complete" ]; then
      step "$pkg $version: fetching Debian source package" >&2
      rm -rf "$dir" && mkdir -p "$dir" && chmod 777 "$dir"
      if ! (cd "$dir" && apt-get source -q "$pkg=$version" >"$CACHE_ROOT/src/fetch.log" 2>&1); then
        printf '%s %s: not served by the mirror, trying an older version\n' "$pkg" "$version" >&2
        rm -rf "$dir"
        continue
      fi
      touch "$dir/.complete"
    fi
    echo "$version $(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" | head -n 1)"
    return
  done
  cat "$CACHE_ROOT/src/fetch.log" >&2 2>/dev/null
  fail "no source version of $pkg could be fetched"
}

build_openssl() {
  local target=$1 version=$2 src=$3 prefix="$CACHE_ROOT/openssl-$2-$1"
  if [ -f "$prefix/.complete" ]; then
    step "openssl $version for $target: cached"
    return
  fi
  step "openssl $version for $target: building libcrypto (a few minutes)"
  local os=mingw64
  [ "$target" = i686-w64-mingw32 ] && os=mingw
  local work="$CACHE_ROOT/build/openssl-$version-$target"
  rm -rf "$work" "$prefix" && mkdir -p "$work" "$prefix/lib"
  cp -a "$src/." "$work/"
  (
    cd "$work"
    ./Configure "$os" --cross-compile-prefix="$target-" no-shared no-module no-tests no-asm \
      no-engine no-dso no-sock no-ec no-dsa no-dh no-cms no-ocsp no-ts no-srp no-ct no-comp \
      no-psk no-sm2 no-ssl3 no-tls1 no-dtls >/dev/null
    make -s -j"$JOBS" build_generated >/dev/null
    make -s -j"$JOBS" libcrypto.a >/dev/null
  ) || fail "openssl build for $target (see $work)"
  cp "$work/libcrypto.a" "$prefix/lib/"
  cp -a "$work/include" "$prefix/"
  rm -rf "$work"
  touch "$prefix/.complete"
}

build_tinyxml() {
  local target=$1 version=$2 src=$3 prefix="$CACHE_ROOT/tinyxml-$2-$1"
  if [ -f "$prefix/.complete" ]; then
    step "tinyxml $version for $target: cached"
    return
  fi
  step "tinyxml $version for $target: building"
  rm -rf "$prefix" && mkdir -p "$prefix/lib" "$prefix/include" "$prefix/obj"
  local f
  for f in tinyxml tinystr tinyxmlerror tinyxmlparser; do
    "$target-g++-posix" -O2 -DTIXML_USE_STL -c "$src/$f.cpp" -o "$prefix/obj/$f.o" ||
      fail "tinyxml $f.cpp for $target"
  done
  "$target-ar" rcs "$prefix/lib/libtinyxml.a" "$prefix"/obj/*.o || fail "tinyxml archive for $target"
  cp "$src/tinyxml.h" "$src/tinystr.h" "$prefix/include/"
  rm -rf "$prefix/obj"
  touch "$prefix/.complete"
}

build_googletest() {
  local target=$1 version=$2 prefix="$CACHE_ROOT/googletest-$2-$1"
  if [ -f "$prefix/.complete" ]; then
    step "googletest $version for $target: cached"
    return
  fi
  step "googletest $version for $target: building"
  local work="$CACHE_ROOT/build/googletest-$version-$target"
  rm -rf "$work" "$prefix"
  cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$target-gcc-posix" \
    -DCMAKE_CXX_COMPILER="$target-g++-posix" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON >/dev/null || fail "googletest configure for $target"
  cmake --build "$work" >/dev/null || fail "googletest build for $target"
  cmake --install "$work" >/dev/null || fail "googletest install for $target"
  rm -rf "$work"
  touch "$prefix/.complete"
}

main() {
  install_packages
  check_commands
  enable_deb_src
  mkdir -p "$CACHE_ROOT"
  local ossl_v tixml_v gtest_v ossl_src tixml_src
  read -r ossl_v ossl_src < <(fetch_source openssl)
  read -r tixml_v tixml_src < <(fetch_source tinyxml)
  [ -n "$ossl_src" ] && [ -n "$tixml_src" ] || fail "fetching the source packages"
  gtest_v=$(dpkg-query -W -f='${Version}' googletest)
  for t in "${TARGETS[@]}"; do
    build_openssl "$t" "$ossl_v" "$ossl_src"
    build_tinyxml "$t" "$tixml_v" "$tixml_src"
    build_googletest "$t" "$gtest_v"
  done
  # CMake reads the cache locations from here.
  cat >"$CACHE_ROOT/deps.env" <<EOF
QOR_OPENSSL_VERSION=$ossl_v
QOR_TINYXML_VERSION=$tixml_v
QOR_GTEST_VERSION=$gtest_v
EOF
  step "dependencies ready in $CACHE_ROOT"
  step "test root: Debian unstable with Wine in WoW64 mode, for the 32-bit product"
  local status=0
  bash "$(dirname "$0")/test-root.sh" make || status=$?
  case "$status" in
    0) ;;
    # The machine, not the set-up: the product's tests say so when they are left out.
    3) printf 'bootstrap: WARNING: the 32-bit product cannot run on this machine; its tests will not run\n' >&2 ;;
    *) fail "the test root (scripts/test-root.sh make)" ;;
  esac
}

main "$@"
