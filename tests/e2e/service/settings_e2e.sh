#!/usr/bin/env bash
# settings_e2e.sh <bin dir>: an administrator's scan settings under Wine's service control
# manager: exclusions in force from the start (one event listing them, a bad value refused on its
# own), an excluded file let pass unscanned while a blocked one stays denied, and a reload through
# qorctl that ends an exclusion and brings in a signature added to the engine's database without
# a restart, with one event saying what changed.
set -uo pipefail
bin=$(cd "${1:?usage: $0 <bin dir>}" && pwd)
work="$(dirname "$bin")/e2e-service-settings"
source "$(dirname "${BASH_SOURCE[0]}")/service_session.sh"

step() { printf '\n== %s\n' "$*"; }
source "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
die() {
    fail "$*"
    exit 1
}

trap session_end EXIT

parameters="$service_key\\Parameters"
escaped() { printf '%s' "${1//\\/\\\\}"; }
has_entry() { entries | grep -qxF "$1"; }
wait_for_entry() {  # wait_for_entry <entry> <seconds>
    local deadline=$((SECONDS + $2))
    until has_entry "$1"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 1
    done
}
# A value of the service's state key, whole (reg_value keeps the first word).
state_value() { w reg query "$service_key\\State" /v "$1" | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"; }
set_folders() { w reg add "$parameters" /v ExcludedFolders /t REG_MULTI_SZ /d "$1" /f >/dev/null; }
# fltsim's exit code: 0 allowed, 1 denied.
access() { fltsim access "$1" >/dev/null; echo $?; }
renewed="Signature database: engines renewed (6 of 6)"
added_text=QOR-ADDED-AFTER-START

step "private prefix and program folder in $work"
session_create || die "prefix and program folder"
mkdir -p "$work/files/build" "$work/files/build2"
for f in build/eicar.com build/blocked.com build2/eicar.com; do
    printf '%s' "$eicar_text" >"$work/files/$f"
done
excluded=$(w winepath -w "$work/files/build")
in_excluded=$(w winepath -w "$work/files/build/eicar.com")
blocked=$(w winepath -w "$work/files/build/blocked.com")
beside=$(w winepath -w "$work/files/build2/eicar.com")

step "install, exclude $excluded (and a relative path, refused), start"
svc install >/dev/null
check "installed" test "$(service_state)" = 1
check "settings written" set_folders "$excluded\\0relative"
svc start >/dev/null
check "filter and pipe server start after one cycle" wait_for_event "Start Listening 0" 1 90
check "the settings in force are one event" \
    has_entry "0x40000130	$(escaped "$excluded")	none	none	10	denied"
# Wine's log writes a quote as \".
check "the relative path is refused by name" has_entry \
    '0x80000131	ExcludedFolders value \"relative\" refused: not a full path'

step "protection, proven by the self-test"
protecting="0x40000150	every access the simulated driver reports is scanned; the platform libraries are the evaluation stand-ins, nothing on this machine is intercepted"
check "the start delay is one event" has_entry "0x40000151	the start delay: no access is scanned yet"
# 10 s: the filter is listening, so only the self-test is left, which the service gives 5 s
# before it counts as failed; the rest is the run loop's one-second step, with room to spare.
check "protecting is one event once the self-test detected" wait_for_entry "$protecting" 10
status=$(qorctl status)
rc=$?
echo "$status"
check "qorctl status exits 10: protecting with the evaluation stand-ins ($rc)" test "$rc" = 10
check "status says protecting" grep -q "^Protection:            protecting since " <<<"$status"
check "status counts the engines" \
    grep -qxF "Engines:               6 of 6 (evaluation stand-in)" <<<"$status"
check "status shows the self-test" grep -q "^Self-test:             detected at " <<<"$status"
check "status shows the database's version line" grep -q \
    "^Signature database:    [0-9-]* [0-9:]*, version 2027.01.03 (evaluation signatures)$" <<<"$status"
check "the state key says protecting" test "$(state_value Protection)" = protecting
check "JSON shows the self-test" grep -qF '"self_test":{"result":"detected","time":"' \
    <(qorctl --json status)
listed=$(qorctl list)
list_rc=$?
check "the test file is never listed (qorctl list exits $list_rc)" \
    test "$list_rc" = 0 -a -z "$(grep -iF selftest <<<"$listed")"
check "nor reported as a detection" test -z "$(entries | grep -iF selftest)"

step "accesses"
check "the EICAR file in the excluded folder passes unscanned" test "$(access "$in_excluded")" = 0
check "and is not listed" test -z "$(qorctl list | grep -F "$in_excluded")"
check "a folder whose name only begins the same is scanned" test "$(access "$beside")" = 1
check "a file blocked by hand" qorctl add "$blocked" Hand.Blocked
check "stays denied in the excluded folder" test "$(access "$blocked")" = 1
check "status shows the exclusion" grep -qF "Excluded folders:      $excluded" <(qorctl status)

step "reload without the exclusion"
first_self_test=$(state_value SelfTestTime)
check "settings changed" set_folders "C:\\other"
check "qorctl reload" qorctl reload
check "one event says what changed" wait_for_entry \
    "0x40000132	ExcludedFolders: added C:\\\\other; removed $(escaped "$excluded"). $renewed" 30
check "the service kept running" test "$(service_state)" = 4
check "the file in the formerly excluded folder is scanned now" \
    test "$(access "$in_excluded")" = 1

step "a signature added to the database applies after a reload"
# Two files of the same content: the one accessed before the reload keeps its cached verdict.
for f in early.bin late.bin; do printf 'head %s tail' "$added_text" >"$work/files/$f"; done
early=$(w winepath -w "$work/files/early.bin")
late=$(w winepath -w "$work/files/late.bin")
check "a file holding a text the database does not list passes" test "$(access "$early")" = 0
printf 'pattern %s Added.After.Start\n' "$(printf '%s' "$added_text" | od -An -tx1 | tr -d ' \n')" \
    >>"$app/qorscan.db"
check "qorctl reload" qorctl reload
check "one event says the engines were renewed" wait_for_entry \
    "0x40000132	nothing changed. $renewed" 30
check "a file holding that text is denied now" test "$(access "$late")" = 1
check "and listed with the new threat name" \
    grep -qF "Added.After.Start" <(qorctl list | grep -F "$late")
check "one start only" test "$(events "$services_log" | grep -c '^Start Listening')" = 1
check "the reloads proved the engines again, protection unchanged: one event" \
    test "$(entries | grep -cxF "$protecting")" = 1
check "the self-test ran again at the reload" \
    test "$(state_value SelfTestTime)" != "$first_self_test"

step "a scanner-stop that keeps scanning ended: not protecting"
check "the library's scanner-stop, flags 2" fltsim scanner-stop 2
check "not protecting is one event, with the reason" wait_for_entry \
    "0xc0000153	the filter library ended scanning (a scanner-stop that keeps it stopped); accesses are answered from the black list until the service starts again" 10
qorctl status >"$work/status.log"
rc=$?
cat "$work/status.log"
check "qorctl status exits 9: not protected ($rc)" test "$rc" = 9
check "status says not protecting" grep -q "^Protection:            not protecting since " \
    "$work/status.log"
check "the released engines are counted" grep -qxF "Engines:               0 of 6 (evaluation stand-in)" \
    "$work/status.log"

exit $((failures > 0))
