#!/usr/bin/env bash
# events_e2e.sh <bin dir>: the service under Wine's service control manager writes each
# detection and each administrator's decision over the command pipe to the event log, once,
# with its fields as insertion strings, and holds back a burst of detections past its limit.
set -uo pipefail
bin=$(cd "${1:?usage: $0 <bin dir>}" && pwd)
work="$(dirname "$bin")/e2e-service-events"
source "$(dirname "${BASH_SOURCE[0]}")/service_session.sh"

step() { printf '\n== %s\n' "$*"; }
source "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
die() {
    fail "$*"
    exit 1
}

trap session_end EXIT

count_entries() { entries | grep -cxF "$1"; }
count_id() { entries | grep -c "^$1	"; }
escaped() { printf '%s' "${1//\\/\\\\}"; }

limit=60
step "private prefix and program folder in $work"
session_create || die "prefix and program folder"
cp "$bin/access_burst.exe" "$app/" || die "access_burst.exe"

step "install and start (detection events a minute: the default, $limit)"
svc install >/dev/null
check "installed" test "$(service_state)" = 1
svc start >/dev/null
check "filter and pipe server start after one cycle" wait_for_event "Start Listening 0" 1 90

step "an EICAR access, twice: one detection"
mkdir -p "$work/files"
printf '%s' "$eicar_text" >"$work/files/eicar.com"
eicar=$(w winepath -w "$work/files/eicar.com")
fltsim access "$eicar" >/dev/null
check "EICAR test file denied" test $? = 1
fltsim access "$eicar" >/dev/null
check "denied again" test $? = 1

step "a name outside the code page, twice: one denial"
outside_name=$'\xe4\xb8\x80.com'
printf '%s' "$eicar_text" >"$work/files/$outside_name"
outside=$(w winepath -w "$work/files/$outside_name")
fltsim access "$outside" >/dev/null
check "denied, answered 10" test $? = 1
fltsim access "$outside" >/dev/null
check "denied again" test $? = 1

step "qorctl release, and a request that fails"
check "release accepted" qorctl release "$eicar"
qorctl --raw '%@2' >/dev/null
check "a release without a path fails" test $? != 0
account=$(w cmd /c 'echo %USERDOMAIN%\%USERNAME%')

step "a burst of 500 detections"
mkdir -p "$work/files/burst"
for i in $(seq 0 499); do printf '%s' "$eicar_text" >"$work/files/burst/burst$i.com"; done
burst_started=$SECONDS
verdicts=$(in_app access_burst.exe "$(w winepath -w "$work/files/burst")" 500)
echo "$verdicts (in $((SECONDS - burst_started)) s)"
check "every access of the burst denied and blocked" test "$verdicts" = "verdict 2: 500"

step "stop: what was queued is written"
w sc stop QorOAScanner >/dev/null
check "service stopped" wait_for_state 1 60
entries | grep -v '^0x80000002\|^0x00000001\|^0xc0000003' | grep -v burst
echo "... $(entries | grep -c burst) entries of the burst"

eicar_in_log=$(escaped "$eicar")
check "the EICAR detection written once, with path, threat, verdict and process" \
    test "$(count_entries "0x80000100	$eicar_in_log	EICAR-Test-File	2	unknown")" = 1
check "the name outside the code page written once, exactly, answered 10" \
    test "$(count_entries "0x80000101	$(escaped "${outside%?.com}")\\4e00.com	EICAR-Test-File	10	unknown")" = 1
release=$(entries | grep "^0x40000110	")
check "one release entry" test "$(grep -c . <<<"$release")" = 1
IFS=$'\t' read -r _ released result client_pid client_account <<<"$release"
check "release: the path ($released)" test "$released" = "$eicar_in_log"
check "release: the result ($result)" test "$result" = 0
check "release: the client's process id ($client_pid)" test "${client_pid:-0}" -gt 0
check "release: the client's account ($client_account)" \
    test "$client_account" = "$(escaped "$account")"

detections=$(($(count_id 0x80000100) + $(count_id 0x80000101)))
summary=$(entries | grep "^0x80000102	")
held_back=$(cut -f2 <<<"$summary")
echo "detection entries $detections, summary: ${held_back:-none}"
check "at most $limit detection entries" test "$detections" -le "$limit"
check "one summary entry" test "$(grep -c . <<<"$summary")" = 1
# The EICAR file once, the outside name twice, the burst: each written or counted.
check "written and held back make every detection ($detections + ${held_back:-0})" \
    test $((detections + ${held_back:-0})) = 503
check "no entry lost" test "$(count_id 0x80000103)" = 0
first_line() { grep -n -m1 "$1" "$services_log" | cut -d: -f1; }
stopping=$(first_line 'L"Stopping pipe server')
summary_line=$(first_line ',0x80000102,')
saving=$(first_line 'L"Saving quarantine file')
check "the summary follows the pipe server's stop and comes before the save" \
    test "${stopping:-0}" -lt "${summary_line:-0}" -a "${summary_line:-0}" -lt "${saving:-0}"

exit $((failures > 0))
