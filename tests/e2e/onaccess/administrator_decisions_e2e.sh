#!/usr/bin/env bash
# administrator_decisions_e2e.sh <bin dir>: no ordinary user undoes an administrator's decision,
# in standalone mode with the real stand-ins.
# - Another spelling: a clean file blocked by hand is denied under any case of its name, and the
#   listed spelling stays denied afterwards; a release in another case releases the detection.
# - A flood: the list full of detections, a file blocked by hand, and one more detection caused
#   by a user: the list overflows into its archive, and the block stays, now and after a restart.
set -uo pipefail
bin=$(cd "${1:?usage: $0 <bin dir>}" && pwd)
work="$(dirname "$bin")/e2e-administrator-decisions"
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
denied() { [[ $(answer "$1") == denied* ]]; }
# released_as <spelling>: the list shows the entry released under exactly that spelling.
released_as() { qorctl --standalone list | grep -F -- "$1" | grep -q '^released'; }
# not_listed <path>: a list was served (it names the file blocked by hand) and names no entry of
# exactly that path (its lines end with the path).
not_listed() {
    local pattern list
    pattern=$(printf '%s' "$1" | sed 's/[][\\.^$*]/\\&/g')
    list=$(qorctl --standalone list) || return 1
    grep -qF 'C:\u\held.txt' <<<"$list" || return 1
    ! grep -qE -- " $pattern\$" <<<"$list"
}

start_standalone() {
    (cd "$app" && WINEDEBUG=$eventlog_debug exec "$wine" ./ResidentScanSvc.exe standalone \
        >/dev/null 2>"$work/standalone-$1.log") &
    standalone_pid=$!
    local deadline=$((SECONDS + 90))
    until events "$work/standalone-$1.log" | grep -qx "Start Listening 0" ||
        [ $SECONDS -ge $deadline ]; do
        sleep 1
    done
    events "$work/standalone-$1.log" | grep -qx "Start Listening 0" || die "standalone service started"
}

# Assembled here so that no file of the source tree carries the test signature itself.
test_virus() { printf '%s%s%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$' EICAR -STANDARD-ANTIVIRUS '-TEST-FILE!$H+H*'; }

step "private prefix and program folder in $work; a list file of 2998 detections"
session_create || die "prefix and program folder"
files="$WINEPREFIX/drive_c/u"
mkdir -p "$files/fill" "$WINEPREFIX/drive_c/qc"
printf 'blocked by hand, clean\n' >"$files/held.txt"
printf 'a tool, clean, blocked by hand\n' >"$files/tool.exe"
test_virus >"$WINEPREFIX/drive_c/qc/e.com"
test_virus >"$files/copy.com"
{
    printf '<?xml version="1.0" ?>\r\n<BL id="1" enc="0">\r\n'
    for i in $(seq 1 2998); do
        : >"$files/fill/f$i"
        printf '    <BLE id="%d" enc="0">\r\n        <T1 id="1" enc="0">C:\\u\\fill\\f%d</T1>\r\n' "$i" "$i"
        printf '        <T2 id="2" enc="0">FALSE</T2>\r\n        <T3 id="3" enc="0">Filler</T3>\r\n'
        printf '        <T4 id="4" enc="0">20260101000000</T4>\r\n    </BLE>\r\n'
    done
    printf '</BL>\r\n'
} >"$app/avdf.qql"

step "standalone service"
start_standalone 1
check "the filled list is loaded" qorctl --standalone query 'C:\u\fill\f2998'

step "another spelling of a file blocked by hand is denied too"
check "add accepted (2999 entries)" qorctl --standalone add 'C:\u\tool.exe' Blocked.By.Hand
check "another spelling is denied" denied 'C:\U\TOOL.EXE'
check "the listed spelling is denied afterwards" denied 'C:\u\tool.exe'
check "query in another case finds it" qorctl --standalone query 'c:\U\Tool.Exe'

step "a release in another case releases the detected file"
check "detected and denied" test "$(answer 'C:\qc\e.com')" = "denied scanned"
check "release in upper case" qorctl --standalone release 'C:\QC\E.COM'
check "listed as released under its first spelling" released_as 'C:\qc\e.com'
check "allowed after the release" test "$(answer 'C:\qc\e.com')" = "allowed scanned"

step "a clean file blocked by hand (3001 entries), denied and remembered by the driver"
check "add accepted" qorctl --standalone add 'C:\u\held.txt' Held.By.Hand
check "denied after a scan" test "$(answer 'C:\u\held.txt')" = "denied scanned"
check "denied from the cache" test "$(answer 'C:\u\held.txt')" = "denied cached"

step "a user's copy of the test file: one more detection overflows the list"
check "the copy is denied" denied 'C:\u\copy.com'
deadline=$((SECONDS + 30))
until compgen -G "$app/avdf.qql.*-*" >/dev/null || [ $SECONDS -ge $deadline ]; do sleep 0.2; done
check "the overflow has its archive" bash -c "compgen -G '$app/avdf.qql.*-*' >/dev/null"
check "the detections went to the archive" not_listed 'C:\u\fill\f1'
for path in 'C:\u\held.txt' 'C:\u\tool.exe' 'C:\qc\e.com' 'C:\u\copy.com'; do
    check "still listed: $path" qorctl --standalone query "$path"
done
check "the file blocked by hand is still denied" denied 'C:\u\held.txt'
check "under another spelling too" denied 'C:\U\HELD.TXT'
check "the released file is still allowed" test "$(answer 'C:\qc\e.com')" = "allowed cached"

step "after a restart"
sleep 2  # the list reaches its file within a second of each change
kill -9 "$standalone_pid" 2>/dev/null
wait "$standalone_pid" 2>/dev/null
standalone_pid=
start_standalone 2
# A standalone run is unknown to the service manager: status knows it by the process serving the
# pipe, here a new one. 10 s: only the self-test is left, which the run gives 5 s.
deadline=$((SECONDS + 10))
until events "$work/standalone-2.log" | grep -qF "every access the simulated driver reports is scanned" ||
    [ $SECONDS -ge $deadline ]; do
    sleep 1
done
qorctl --standalone status >"$work/status.log"
rc=$?
check "qorctl --standalone status exits 10: the run protects with the stand-ins ($rc)" test "$rc" = 10
check "status shows the run's protection" \
    grep -q "^Protection:            protecting since " "$work/status.log"
for path in 'C:\u\held.txt' 'C:\u\tool.exe' 'C:\qc\e.com'; do
    check "still listed: $path" qorctl --standalone query "$path"
done
check "the file blocked by hand is denied after a scan" \
    test "$(answer 'C:\u\held.txt')" = "denied scanned"
check "the released file is allowed after a scan" \
    test "$(answer 'C:\qc\e.com')" = "allowed scanned"
check "the list file keeps the administrator's marks" \
    grep -q '<T5 id="5" enc="0">ADMIN</T5>' "$app/avdf.qql"

echo
if [ "$failures" -gt 0 ]; then
    echo "administrator decisions end to end: $failures check(s) failed; logs in $work"
    exit 1
fi
echo "administrator decisions end to end: all checks passed"
