#!/usr/bin/env bash
# faults_list_file.sh <bin dir>: the service under the service control manager, started over a
# list file that is damaged, empty, a folder or read-only. Each time the service must start and
# refuse an infected file, and its stop must save that detection, or report that it could not.
# Last, the service is killed as its stop begins to save: the file must still load whole.
set -uo pipefail
bin=$(cd "${1:?usage: $0 <bin dir>}" && pwd)
work="$(dirname "$bin")/faults-list-file"
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/service/service_session.sh"
runs=0

source "$(dirname "${BASH_SOURCE[0]}")/../e2e/checks.sh"
trap session_end EXIT

session_create || { echo "FAIL prefix and program folder"; exit 1; }
cp "$bin/list_file_tool.exe" "$app/"
svc install >/dev/null
list="$app/avdf.qql"
summary() { (cd "$app" && w ./list_file_tool.exe summary avdf.qql); }
make_list() {  # make_list [entries]; a save can be refused for a moment right after the folder
    local attempt # that stood at the same name is gone
    for attempt in 1 2 3 4 5; do
        (cd "$app" && w ./list_file_tool.exe make avdf.qql kept "${1:-1}" Kept.Threat) |
            grep -qx "save 0" && return 0
        sleep 1
    done
    fail "the list file could not be made"
    return 1
}
saved() { events "$services_log" | tail -n 5 | grep -qx "Quarantine file cleanly saved"; }
save_refused() {
    events "$services_log" | tail -n 5 | grep -qx "Could not cleanly save quarantine file"
}

# run_service <case>: start, refuse the case's own infected file, stop.
run_service() {
    runs=$((runs + 1))
    svc start >/dev/null
    check "running over the $1 list file" wait_for_event "Start Listening 0" "$runs" 90
    printf '%s' "$eicar_text" >"$app/$1.com"
    fltsim access "$(w winepath -w "$app/$1.com")" >/dev/null
    check "infected file refused" test $? = 1
    w sc stop QorOAScanner >/dev/null
    check "stopped" wait_for_state 1 60
}

for damage in damaged empty; do
    printf '\n== %s list file\n' "$damage"
    rm -rf "$list"
    if [ "$damage" = damaged ]; then
        make_list
        head -c "$(($(stat -c %s "$list") / 2))" "$list" >"$list.half" && mv "$list.half" "$list"
    else
        : >"$list"
    fi
    run_service "$damage"
    check "saved" saved
    out=$(summary)
    check "the file now holds the detection ($out)" \
        test "$out" = "load 0 entries 1 threats EICAR-Test-File"
done

printf '\n== a folder in place of the list file\n'
rm -rf "$list" && mkdir "$list"
run_service folder
check "the failed save is reported" save_refused
check "the folder is left alone" test -d "$list"
rmdir "$list"

printf '\n== read-only list file\n'
make_list
w attrib +r "$(w winepath -w "$list")" >/dev/null
run_service read-only
out=$(summary)
echo "after the stop: $out"
# Either the save replaced the file, keeping the loaded entry, or it was refused and said so;
# in both cases the entry on disk before the run is still there.
if saved; then
    check "the file holds both entries" \
        test "$out" = "load 0 entries 2 threats EICAR-Test-File,Kept.Threat"
else
    check "the failed save is reported" save_refused
    check "the file keeps its entry" test "$out" = "load 0 entries 1 threats Kept.Threat"
fi

printf '\n== killed while saving at the stop\n'
w attrib -r "$(w winepath -w "$list")" >/dev/null
rm -f "$list"
make_list 2000
runs=$((runs + 1))
svc start >/dev/null
check "running over a list of 2000" wait_for_event "Start Listening 0" "$runs" 90
printf '%s' "$eicar_text" >"$app/killed.com"
fltsim access "$(w winepath -w "$app/killed.com")" >/dev/null
check "infected file refused" test $? = 1
image="$(w winepath -w "$app/ResidentScanSvc.exe")"
# Through the environment: awk -v would read the backslashes of the path as escapes.
service_pid=$(ps -eo pid=,args= | image=$image awk 'index($0, ENVIRON["image"]) {print $1; exit}')
saving=$(($(events "$services_log" | grep -cx "Saving quarantine file") + 1))
# Wine's service manager keeps a killed service stop-pending, and remove waits for it to stop
# without a time limit: from here on only the prefix is ended.
trap 'wineserver -k 2>/dev/null || true' EXIT
w sc stop QorOAScanner >/dev/null &
deadline=$((SECONDS + 60))
until [ "$(events "$services_log" | grep -cx "Saving quarantine file")" -ge "$saving" ] ||
    [ $SECONDS -ge $deadline ]; do
    sleep 0.02
done
check "killed as the save began (process $service_pid)" kill -9 "$service_pid"
wait
[ -f "$list.tmp" ] && echo "killed while the file was being written"
out=$(summary)
echo "after the kill: $out"
check "the file loads whole, from before or after the run" \
    grep -qxE "load 0 entries (2000 threats Kept.Threat|2001 threats EICAR-Test-File,Kept.Threat)" \
    <<<"$out"

echo
if [ "$failures" -gt 0 ]; then
    echo "list file faults: $failures check(s) failed; logs in $work"
    exit 1
fi
echo "list file faults: all checks passed"
