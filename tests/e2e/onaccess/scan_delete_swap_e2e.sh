#!/usr/bin/env bash
# scan_delete_swap_e2e.sh <bin dir>: `qorctl scan-delete` on a listed infected file, in standalone
# mode with the real stand-ins. While the engine reads the file (the engine's test pause), its
# folder is swapped for a link to another folder holding a file of the same name: the file behind
# the link survives and the command is refused. A path through a link is refused from the start;
# the same file, left alone, is deleted.
set -uo pipefail
bin=$(cd "${1:?usage: $0 <bin dir>}" && pwd)
work="$(dirname "$bin")/e2e-scandelete"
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

wait_for_file() {  # wait_for_file <path> <seconds>
    local deadline=$((SECONDS + $2))
    until [ -e "$1" ]; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

step "private prefix and program folder in $work"
session_create || die "prefix and program folder"
files="$WINEPREFIX/drive_c/u"
mkdir -p "$files/d" "$files/other"
printf '%s' "$eicar_text" >"$files/d/x.exe"
# Infected as well: only the path, never the scan, may keep it from being deleted.
printf 'another folder QOR-TEST-PATTERN-SIGNATURE\n' >"$files/other/x.exe"
ln -s "$files/other" "$files/link"
target='C:\u\d\x.exe'

step "standalone service with the engine's test pause"
(cd "$app" && QORSCAN_SIM_PAUSE_FILE='C:\u\resume' WINEDEBUG=$eventlog_debug \
    exec "$wine" ./ResidentScanSvc.exe standalone >/dev/null 2>"$work/standalone.log") &
standalone_pid=$!
deadline=$((SECONDS + 90))
until events "$work/standalone.log" | grep -qx "Start Listening 0" || [ $SECONDS -ge $deadline ]; do
    sleep 1
done
events "$work/standalone.log" | grep -qx "Start Listening 0" || die "standalone service started"
check "infected file listed" qorctl --standalone add "$target" Eicar.Listed

step "the folder is swapped for a link while the engine reads"
qorctl --standalone scan-delete "$target" >"$work/swap.out" 2>&1 &
client=$!
wait_for_file "$files/resume.paused" 60 || die "the engine paused in the scan"
mv "$files/d" "$files/d_old" && ln -s "$files/other" "$files/d" || die "swap"
touch "$files/resume"
wait "$client"
check "scan-delete refused (exit 1)" test $? = 1
check "the file behind the link survives" test -f "$files/other/x.exe"
check "the scanned file is not deleted either" test -f "$files/d_old/x.exe"
check "the entry stays listed" qorctl --standalone query "$target"

step "a path through a link is refused before any scan"
rm -f "$files/resume.paused"
qorctl --standalone scan-delete 'C:\u\link\x.exe' >/dev/null 2>&1
check "scan-delete refused (exit 1)" test $? = 1
check "the file behind the link survives" test -f "$files/other/x.exe"
check "the engine never opened it" test ! -e "$files/resume.paused"

step "left alone, the listed file is deleted"
rm "$files/d" && mv "$files/d_old" "$files/d" || die "folder put back"
check "scan-delete done" qorctl --standalone scan-delete "$target"
check "the listed file is deleted" test ! -e "$files/d/x.exe"
check "the other folder's file survives" test -f "$files/other/x.exe"
# 6: not listed.
qorctl --standalone query "$target" >/dev/null 2>&1
check "the entry is gone from the list" test $? = 6

echo
if [ "$failures" -gt 0 ]; then
    echo "scan-delete swap end to end: $failures check(s) failed; logs in $work"
    exit 1
fi
echo "scan-delete swap end to end: all checks passed"
