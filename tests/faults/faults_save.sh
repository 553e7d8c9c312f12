#!/usr/bin/env bash
# faults_save.sh <bin dir>: black-list saves that are killed half way or run out of disk. The file
# on disk must always load whole: the list of one save or of the next, never a mixture, never
# shortened.
set -uo pipefail
bin=$(cd "${1:?usage: $0 <bin dir>}" && pwd)
work="$(dirname "$bin")/faults-save"
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-env.sh"
wine=${QOR_WINE:-/usr/bin/wine}
entries=1500

source "$(dirname "${BASH_SOURCE[0]}")/../e2e/checks.sh"
tool() { (cd "$work" && "$wine" ./list_file_tool.exe "$@" 2>/dev/null | tr -d '\r'); }

full="$work/full"
cleanup() {
    mountpoint -q "$full" && umount "$full"
    [ -n "${saver:-}" ] && kill -9 "$saver" 2>/dev/null
}
trap cleanup EXIT
rm -rf "$work" && mkdir -p "$work"
cp "$bin/list_file_tool.exe" "$work/"

printf '\n== killed during a save\n'
for round in 1 2 3 4 5 6; do
    rm -f "$work/saves.log"
    (cd "$work" && exec "$wine" ./list_file_tool.exe save-loop avdf.qql kept $entries \
        >"$work/saves.log" 2>/dev/null) &
    saver=$!
    # Only a bound on waiting: an emulated machine takes minutes for the first save.
    deadline=$((SECONDS + 300))
    until grep -q saved "$work/saves.log" 2>/dev/null || [ $SECONDS -ge $deadline ]; do
        sleep 0.1
    done
    # A different moment of the next save each round.
    sleep "0.$((round * 15 % 100))"
    kill -9 "$saver" 2>/dev/null
    wait "$saver" 2>/dev/null
    saver=
    # A temporary file left behind shows the kill came in the middle of writing; the next
    # round's saves must get past it.
    moment="outside the file write"
    [ -f "$work/avdf.qql.tmp" ] && moment="while writing"
    out=$(tool summary avdf.qql)
    check "round $round, killed $moment after $(grep -c saved "$work/saves.log") saves: $out" \
        grep -qxE "load 0 entries $entries threats (A|B)" <<<"$out"
done

printf '\n== only SYSTEM and Administrators can open the files\n'
# Wine keeps a file's security descriptor as its Unix mode: others stand for everyone else.
no_access_for_others() { [ "$(stat -c %A "$1" | cut -c8-10)" = "---" ]; }
check "the list file ($(stat -c %A "$work/avdf.qql"))" no_access_for_others "$work/avdf.qql"
[ -f "$work/avdf.qql.tmp" ] &&
    check "a temporary file left behind" no_access_for_others "$work/avdf.qql.tmp"
out=$(tool overflow avdf.qql)
check "an overflow is archived: $out" grep -q "entries saved to" <<<"$out"
for archive in "$work"/avdf.qql.*-*; do
    check "the archive $(basename "$archive") ($(stat -c %A "$archive"))" \
        no_access_for_others "$archive"
done

printf '\n== disk full during a save\n'
mkdir -p "$full"
if ! mount -t tmpfs -o size=256k tmpfs "$full" 2>/dev/null; then
    echo "skipped: cannot mount a small file system here (needs root)"
else
    full_list="$(cd "$work" && "$wine" winepath -w "$full/avdf.qql" 2>/dev/null | tr -d '\r')"
    tool make "$full_list" kept 5 Small >/dev/null
    check "a small list fits" grep -qx "load 0 entries 5 threats Small" \
        <<<"$(tool summary "$full_list")"
    # Leave too little room for a list of $entries entries.
    dd if=/dev/zero of="$full/filler" bs=4k count=$((256 / 4 - 8)) 2>/dev/null
    tool make "$full_list" kept $entries Big >/dev/null
    check "the save reports the full disk" test $? != 0
    out=$(tool summary "$full_list")
    check "the file still holds the small list ($out)" \
        test "$out" = "load 0 entries 5 threats Small"
    check "no temporary file left behind" test -z "$(ls "$full" | grep -v '^avdf.qql$\|^filler$')"
fi

echo
if [ "$failures" -gt 0 ]; then
    echo "save faults: $failures check(s) failed; files in $work"
    exit 1
fi
echo "save faults: all checks passed"
