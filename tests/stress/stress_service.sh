#!/usr/bin/env bash
# stress_service.sh <bin dir>: the service under the service control manager, loaded from many
# threads at once by stress_driver; then a clean stop, whose saved list must load back to the
# list the service served just before.
set -uo pipefail
bin=$(cd "${1:?usage: $0 <bin dir>}" && pwd)
work="$(dirname "$bin")/stress-service"
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/service/service_session.sh"

fail() {
    echo "FAIL $*"
    exit 1
}
trap session_end EXIT

session_create || fail "prefix and program folder"
cp "$bin/stress_driver.exe" "$bin/list_file_tool.exe" "$app/" || fail "stress_driver.exe or list_file_tool.exe not built"
mkdir -p "$work/files"
files=$(w winepath -w "$work/files")

# A clean stop is what saves the list, and only the service control manager asks for one.
svc install >/dev/null
svc start >/dev/null
wait_for_event "Start Listening 0" 1 90 || fail "the service did not start listening"

started=$SECONDS
(cd "$app" && "$wine" ./stress_driver.exe run "$files" list-before-stop.txt 2>&1 | tr -d '\r')
driver=${PIPESTATUS[0]}
echo "workload: $((SECONDS - started)) s"
[ "$(service_state)" = 4 ] || fail "the service is no longer running"

w sc stop QorOAScanner >/dev/null
wait_for_state 1 120 || fail "the service did not stop"
events "$services_log" | grep -qx "Quarantine file cleanly saved" || fail "the list was not saved"
# One event per overflow, naming its archive, which is there and loads. Its fields: the entry
# count, then the archive. The count is the list's entries less the administrator's ones the
# overflow kept, at most 3001; loading drops detections whose file is gone (the command clients
# scan-delete theirs), so the archive loads at most that many.
overflow=$(entries | sed -n 's/^0x80000120\t\([0-9]*\)\t\.\/\(avdf\.qql\.[0-9]\{14\}-[0-9]*\)$/\1 \2/p')
[ -n "$overflow" ] || fail "no overflow event naming its archive; overflow entries seen:
$(entries | grep '^0x80000120' || echo none)"
while read -r count archive; do
    [ -s "$app/$archive" ] || fail "the overflow event names $archive, which is not there"
    summary=$(cd "$app" && "$wine" ./list_file_tool.exe summary "$archive" 2>/dev/null | tr -d '\r')
    loaded=$(sed -n 's/^load 0 entries \([0-9]*\) .*/\1/p' <<<"$summary")
    [ -n "$loaded" ] && [ "$loaded" -le "$count" ] && [ "$count" -le 3001 ] ||
        fail "the overflow event counts $count entries; its archive $archive: $summary"
done <<<"$overflow"
echo "overflow events name their archives:" $overflow
(cd "$app" && "$wine" ./list_file_tool.exe dump avdf.qql 2>/dev/null >list-after-stop.txt)
cmp -s "$app/list-before-stop.txt" "$app/list-after-stop.txt" ||
    fail "the saved list differs from the list served before the stop"
echo "saved list loads back to the list served before the stop"
[ "$driver" = 0 ] || fail "stress checks failed; logs in $work"
echo "stress: all checks passed"
