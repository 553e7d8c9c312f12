#!/usr/bin/env bash
# overflow_cache_e2e.sh <bin dir>: a file blocked by hand, denied and so remembered by the driver's
# verdict cache, is allowed again once an overflow has taken its entry out of the list; in
# standalone mode with the real stand-ins, the list file filled to its bound beforehand.
set -uo pipefail
bin=$(cd "${1:?usage: $0 <bin dir>}" && pwd)
work="$(dirname "$bin")/e2e-overflow-cache"
source "$(dirname "${BASH_SOURCE[0]}")/../service/service_session.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"

step() { printf '\n== %s\n' "$*"; }
die() {
    fail "$*"
    exit 1
}
standalone_pid=
finish() {
    [ -n "$standalone_pid" ] && kill -9 "$standalone_pid" 2>/dev/null
    wineserver -k 2>/dev/null || true
}
trap finish EXIT

# answer <path>: the driver's "access" and "how" for the file, e.g. "allowed scanned".
answer() {
    fltsim access "$1" | awk '/^access:/ {a = $2} /^how:/ {h = $2} END {print a, h}'
}

step "private prefix and program folder in $work; a list file of 3000 blocked entries"
session_create || die "prefix and program folder"
files="$WINEPREFIX/drive_c/u"
mkdir -p "$files/fill"
printf 'blocked by hand, clean\n' >"$files/held.txt"
printf 'added last\n' >"$files/last.txt"
{
    printf '<?xml version="1.0" ?>\r\n<BL id="1" enc="0">\r\n'
    for i in $(seq 1 3000); do
        : >"$files/fill/f$i"
        printf '    <BLE id="%d" enc="0">\r\n        <T1 id="1" enc="0">C:\\u\\fill\\f%d</T1>\r\n' "$i" "$i"
        printf '        <T2 id="2" enc="0">FALSE</T2>\r\n        <T3 id="3" enc="0">Filler</T3>\r\n'
        printf '        <T4 id="4" enc="0">20260101000000</T4>\r\n    </BLE>\r\n'
    done
    printf '</BL>\r\n'
} >"$app/avdf.qql"

step "standalone service"
(cd "$app" && WINEDEBUG=$eventlog_debug exec "$wine" ./ResidentScanSvc.exe standalone \
    >/dev/null 2>"$work/standalone.log") &
standalone_pid=$!
deadline=$((SECONDS + 90))
until events "$work/standalone.log" | grep -qx "Start Listening 0" || [ $SECONDS -ge $deadline ]; do
    sleep 1
done
events "$work/standalone.log" | grep -qx "Start Listening 0" || die "standalone service started"
check "the filled list is loaded" qorctl --standalone query 'C:\u\fill\f3000'

step "a clean file blocked by hand is denied, and the driver remembers it"
check "add accepted (3001 entries)" qorctl --standalone add 'C:\u\held.txt' Held.By.Hand
check "denied after a scan" test "$(answer 'C:\u\held.txt')" = "denied scanned"
check "denied from the cache" test "$(answer 'C:\u\held.txt')" = "denied cached"

step "the next new entry overflows the list"
check "add accepted" qorctl --standalone add 'C:\u\last.txt' Added.Last
deadline=$((SECONDS + 30))
until compgen -G "$app/avdf.qql.*-*" >/dev/null || [ $SECONDS -ge $deadline ]; do sleep 0.2; done
check "the overflow has its archive" bash -c "compgen -G '$app/avdf.qql.*-*' >/dev/null"
# 6: not listed.
qorctl --standalone query 'C:\u\held.txt' >/dev/null 2>&1
check "the entry of the file blocked by hand is gone from the list" test $? = 6
check "the file is allowed after a scan, not denied from the cache" \
    test "$(answer 'C:\u\held.txt')" = "allowed scanned"

echo
if [ "$failures" -gt 0 ]; then
    echo "overflow cache end to end: $failures check(s) failed; logs in $work"
    exit 1
fi
echo "overflow cache end to end: all checks passed"
