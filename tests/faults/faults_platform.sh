#!/usr/bin/env bash
# faults_platform.sh <bin dir>: the service in standalone mode with a platform component missing
# or incomplete, or with its engine database missing or damaged. Each case runs in a program
# folder of its own, all at once, each simulated driver on a control pipe of its own; every
# folder starts with a list file holding one entry, which must survive the run.
# A filter connection that cannot start ends the run loop, whose shutdown saves the list; with
# only an optional function missing the service runs on and refuses just what needs it.
set -uo pipefail
bin=$(cd "${1:?usage: $0 <bin dir>}" && pwd)
work="$(dirname "$bin")/faults-platform"
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/service/service_session.sh"

source "$(dirname "${BASH_SOURCE[0]}")/../e2e/checks.sh"
trap 'wineserver -k 2>/dev/null || true' EXIT

session_create || { echo "FAIL prefix and program folder"; exit 1; }

# case folder <name>: the programs, the engine database and a list file with one entry.
case_folder() {
    local dir="$work/$1"
    mkdir -p "$dir"
    cp "$app"/* "$bin/list_file_tool.exe" "$dir/"
    (cd "$dir" && w ./list_file_tool.exe make avdf.qql kept 1 Kept.Threat >/dev/null)
    echo "$dir"
}

# start_case <name>: standalone in its folder, its event log in <folder>/events.log.
declare -A pids
start_case() {
    local dir="$work/$1"
    (cd "$dir" && QORFLT_SIM_PIPE="\\\\.\\pipe\\QorFltSim-$1" WINEDEBUG=$eventlog_debug \
        exec "$wine" ./ResidentScanSvc.exe standalone >/dev/null 2>"$dir/events.log") &
    pids[$1]=$!
}

wait_exit() {  # wait_exit <pid> <seconds>
    local deadline=$((SECONDS + $2))
    while kill -0 "$1" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 1
    done
}

list_summary() { (cd "$work/$1" && w ./list_file_tool.exe summary avdf.qql); }

dir=$(case_folder no-qorflt) && rm "$dir/QORFLT.DLL"
dir=$(case_folder qorflt-no-start) && mv "$dir/QORFLT.DLL" "$dir/QORFLT_REAL.DLL" &&
    cp "$bin/faults/qorflt_no_start/QORFLT.DLL" "$dir/"
dir=$(case_folder no-scan) && rm "$dir/SCAN.DLL"
dir=$(case_folder no-database) && rm "$dir/qorscan.db"
dir=$(case_folder bad-database) && printf 'pattern 5g5 Broken\nsha256 12 x\n' >"$dir/qorscan.db"
# Functions that only the release and block commands need, and the scan by file name, which
# scan-delete does without: it scans the file it opened.
dir=$(case_folder optional-functions) &&
    mv "$dir/QORFLT.DLL" "$dir/QORFLT_REAL.DLL" && mv "$dir/SCAN.DLL" "$dir/SCAN_REAL.DLL" &&
    cp "$bin/faults/qorflt_no_invalidate/QORFLT.DLL" "$bin/faults/scan_no_by_name/SCAN.DLL" "$dir/"

failing_cases="no-qorflt qorflt-no-start no-scan no-database bad-database"
for name in $failing_cases optional-functions; do start_case "$name"; done

# expect_failed_start <name> <the event of the failed start>: "Start Listening <code>", or the
# missing library named, and then no "Start Listening" at all.
expect_failed_start() {
    local name=$1 log="$work/$1/events.log"
    printf '\n== %s\n' "$name"
    check "the run loop ends by itself" wait_exit "${pids[$name]}" 120
    events "$log"
    check "start fails: $2" grep -qxF -- "$2" <(events "$log")
    check "one start attempt" test "$(events "$log" | grep -c -e '^Start Listening' \
        -e ' is missing from the program folder: ')" = 1
    check "start failure reported" grep -qx "Error initializing Antivirus On Access engine" \
        <(events "$log")
    check "list saved at shutdown" grep -qx "Quarantine file cleanly saved" <(events "$log")
    local summary
    summary=$(list_summary "$name")
    check "the listed entry is still on disk ($summary)" \
        test "$summary" = "load 0 entries 1 threats Kept.Threat"
}

missing() {
    printf '%s is missing from the program folder: no file access is scanned. Install the suite'"'"'s filter library and scanning engine beside the service' "$1"
}
expect_failed_start no-qorflt "$(missing QORFLT.DLL)"
expect_failed_start qorflt-no-start 'Start Listening -17'
expect_failed_start no-scan "$(missing SCAN.DLL)"
expect_failed_start no-database 'Start Listening -105'
expect_failed_start bad-database 'Start Listening -106'

printf '\n== optional-functions\n'
dir="$work/optional-functions"
log="$dir/events.log"
deadline=$((SECONDS + 90))
until events "$log" | grep -qx "Start Listening 0" || [ $SECONDS -ge $deadline ]; do sleep 1; done
check "starts without cache invalidation and by-name scans" grep -qx "Start Listening 0" \
    <(events "$log")
printf '%s' "$eicar_text" >"$dir/eicar.com"
eicar=$(w winepath -w "$dir/eicar.com")
in_case() { (cd "$dir" && QORFLT_SIM_PIPE="\\\\.\\pipe\\QorFltSim-optional-functions" \
    "$wine" "./$1" "${@:2}" >/dev/null 2>&1); }
listed() { (cd "$dir" && "$wine" ./qorctl.exe --standalone list 2>/dev/null | tr -d '\r') | grep -F "$eicar"; }
blocked() { listed | grep -q '^blocked '; }
unlisted() { ! listed >/dev/null; }
in_case fltsim.exe access "$eicar"
check "EICAR file denied" test $? = 1
in_case qorctl.exe --standalone release "$eicar"
check "release refused: the driver's cache cannot be invalidated" test $? = 1
check "the entry stays blocked" blocked
in_case qorctl.exe --standalone remove "$eicar"
check "remove still works" test $? = 0
check "the entry is gone" unlisted
in_case qorctl.exe --standalone scan-delete "$eicar"
check "scan-delete works without the scan by name" test $? = 0
check "the file is deleted" test ! -e "$dir/eicar.com"
check "still running" kill -0 "${pids[optional-functions]}"
kill "${pids[optional-functions]}" 2>/dev/null

echo
if [ "$failures" -gt 0 ]; then
    echo "platform faults: $failures check(s) failed; logs in $work"
    exit 1
fi
echo "platform faults: all checks passed"
