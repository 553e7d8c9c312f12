#!/usr/bin/env bash
# service_e2e.sh <bin dir>: the service through Wine's service control manager, in a private
# prefix and a private program folder: install, start, a blocked EICAR access, the black list over
# the command pipe, stop with its events in order, a restart that keeps the list, remove; and the
# command words' edge cases.
set -uo pipefail
bin=$(cd "${1:?usage: $0 <bin dir>}" && pwd)
work="$(dirname "$bin")/e2e-service"
source "$(dirname "${BASH_SOURCE[0]}")/service_session.sh"

step() { printf '\n== %s\n' "$*"; }
source "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
die() {
    fail "$*"
    exit 1
}

trap session_end EXIT

step "private prefix and program folder in $work"
session_create || die "prefix and program folder"

step "command words: \"install \" with a blank is no word and goes to the dispatcher"
(cd "$app" && WINEDEBUG=$eventlog_debug "$wine" ./ResidentScanSvc.exe "install " \
    >/dev/null 2>"$work/dispatcher.log")
check "exit code 1" test $? = 1
check "dispatcher failure event with the error of a process not started as a service" \
    grep -qF 'err:eventlog:ReportEventW L"StartServiceCtrlDispatcher failed [1063]"' \
    "$work/dispatcher.log"
check "nothing installed" test -z "$(service_state)"

step "install refuses a program folder that others can change"
out=$(QOR_ALLOW_UNPROTECTED_PROGRAM_FOLDER= svc install)
rc=$?
echo "$out"
check "the refused install exits 1 ($rc)" test "$rc" = 1
app_folder=$(w winepath -w "$app")
check "the refusal names the folder" grep -qxF "Program folder $app_folder can be changed by others \
than SYSTEM, Administrators and TrustedInstaller; not installed: a library put there would run as \
LocalSystem" <<<"$out"
check "nothing installed" test -z "$(service_state)"

step "install"
out=$(svc install)
echo "$out"
check "install reports success" grep -qx "Service installed successfully" <<<"$out"
check_service_registration "$app" REG_EXPAND_SZ
image=$(w reg query "$service_key" /v ImagePath | sed -n 's/^ *ImagePath *REG_[A-Z_]* *//p')
check "quoted image path of the program ($image)" \
    test "$image" = "\"$(w winepath -w "$app/ResidentScanSvc.exe")\""
# The cipher settings are secrets: only their type and length are looked at, never shown.
secret_shape() { reg_value "$service_key\\Parameters" "$1" | awk '{print $1, length($2) / 2}'; }
check "random 32-byte cipher key" test "$(secret_shape CipherKey)" = "REG_BINARY 32"
check "random 16-byte cipher IV" test "$(secret_shape CipherIv)" = "REG_BINARY 16"
out=$(svc install)
rc=$?
check "a second install exits 1 ($rc)" test "$rc" = 1
check "a second install is refused by the service control manager ($out)" \
    test "$(tail -n 1 <<<"$out")" = "CreateService failed (1073)"

step "start"
svc start >/dev/null
check "start returns with the service running" test "$(service_state)" = 4
check "second start leaves it running" bash -c "cd '$app' && '$wine' ./ResidentScanSvc.exe start 2>/dev/null"
# The command pipe's name is the service's from its start: a request sent in the start delay is
# held, and answered once the pipe server runs.
check "still in the start delay" test "$(events "$services_log" | grep -cx "Start Listening 0")" = 0
qorctl list >"$work/early.log" &
early_pid=$!
check "filter and pipe server start after one cycle" wait_for_event "Start Listening 0" 1 90
wait "$early_pid"
check "a request sent in the start delay is answered by the service" test $? = 0
events "$services_log"
# Wine's debug channel writes each backslash of an event text twice.
check "the start warns of the unprotected program folder" wait_for_event \
    "Program folder not protected, others than SYSTEM and Administrators can change ${app_folder//\\/\\\\}" 1 5
check_failure_actions


step "on-access verdicts through the simulated driver"
mkdir -p "$work/files"
printf 'nothing to see here\n' >"$work/files/clean.txt"
printf '%s' "$eicar_text" >"$work/files/eicar.com"
clean=$(w winepath -w "$work/files/clean.txt")
eicar=$(w winepath -w "$work/files/eicar.com")
fltsim access "$clean"
check "clean file allowed" test $? = 0
fltsim access "$eicar"
check "EICAR test file denied" test $? = 1

step "black list over the command pipe"
list=$(qorctl list)
echo "$list"
listed_as() { grep -F "$eicar" <<<"$list" | grep -q "^$1 "; }
check "EICAR file listed as blocked" listed_as blocked
check "release accepted" qorctl release "$eicar"
list=$(qorctl list)
echo "$list"
check "EICAR file listed as released" listed_as released
check "released file allowed" fltsim access "$eicar"

step "sc stop right after an add"
printf 'added by hand\n' >"$work/files/late.txt"
late=$(w winepath -w "$work/files/late.txt")
check "add accepted just before the stop" qorctl add "$late" Late.Added.Threat
w sc stop QorOAScanner >/dev/null
check "service stopped" wait_for_state 1 60
expected_shutdown="Finalizing cleanly
Minidriver interface cleanly stop
Stopping pipe server
Saving quarantine file
Quarantine file cleanly saved
Deleting minidriver
Deleting pipe server
Deleting pipe client
Deleting black list manager"
shutdown=$(events "$services_log" | sed -n '/^Finalizing cleanly$/,$p')
echo "$shutdown"
check "shutdown events in order" test "$shutdown" = "$expected_shutdown"
# Wine logs success entries on the trace level, warnings on warn and errors on err.
check "clean stop is a success entry" \
    grep -qF 'trace:eventlog:ReportEventW L"Finalizing cleanly [' "$services_log"
check "shutdown steps are warning entries" \
    grep -qF 'warn:eventlog:ReportEventW L"Deleting black list manager [' "$services_log"
check "black-list file written beside the program" test -s "$app/avdf.qql"
check "the entry added just before the stop is in the saved file" \
    grep -qF "Late.Added.Threat" "$app/avdf.qql"

step "standalone: the run loop without the service control manager"
# Started in the program folder: the engine's files and the black-list file are taken relative
# to the current folder, which standalone mode leaves as it is.
(cd "$app" && WINEDEBUG=$eventlog_debug exec "$wine" ./ResidentScanSvc.exe standalone \
    >/dev/null 2>"$work/standalone.log") &
standalone_pid=$!
deadline=$((SECONDS + 90))
until events "$work/standalone.log" | grep -qx "Start Listening 0" || [ $SECONDS -ge $deadline ]; do
    sleep 1
done
check "filter and pipe server start after one cycle" grep -qx "Start Listening 0" \
    <(events "$work/standalone.log")
qorctl list >/dev/null
check "qorctl refuses a server that is not the running service (exit 4)" test $? = 4
list=$(qorctl --standalone list)
echo "$list"
check "black list loaded and served over the command pipe" listed_as released
check "still running: nothing ends standalone mode from inside" kill -0 "$standalone_pid"
printf 'added in standalone mode\n' >"$work/files/standalone.txt"
standalone_file=$(w winepath -w "$work/files/standalone.txt")
check "add accepted in standalone mode" qorctl --standalone add "$standalone_file" Standalone.Added.Threat
# Killed hard, with no stop: what changed over a second before is on disk all the same.
sleep 1.5
kill -9 "$standalone_pid"
wait "$standalone_pid" 2>/dev/null
check "killed over a second after an add, the list file holds it" \
    grep -qF "Standalone.Added.Threat" "$app/avdf.qql"
check "no status reached the service control manager" test "$(service_state)" = 1

step "start again while a local program squats the command pipe: the black list is kept"
# The squatter holds the name during the start delay, as any local user could. Wine does not
# enforce the first-instance flag, but it refuses a pipe beyond the name's instance limit, so the
# service's creation fails here too.
: >"$work/squatter.log"
"$wine" "$bin/pipe_squatter.exe" >>"$work/squatter.log" 2>/dev/null &
squatter_pid=$!
squatter_says() { tr -d '\r' <"$work/squatter.log" | grep -qx "$1"; }
deadline=$((SECONDS + 30))
until squatter_says squatting || [ $SECONDS -ge $deadline ]; do sleep 0.2; done
check "squatter holds the pipe name" squatter_says squatting
svc start >/dev/null
check "running again" test "$(service_state)" = 4
check "filter and pipe server started again" wait_for_event "Start Listening 0" 2 90
check "failed pipe creation reported" \
    wait_for_event "Could not create the command pipe, retrying" 1 30
check "as an error entry" \
    grep -qF 'err:eventlog:ReportEventW L"Could not create the command pipe, retrying [' \
    "$services_log"
qorctl list >/dev/null
check "qorctl refuses the squatter (exit 4)" test $? = 4
wait "$squatter_pid"
check "the squatter received nothing" squatter_says "received 0 bytes"
check "pipe served again once the squatter is gone" \
    wait_for_event "Command pipe listening again" 1 30
check "the failure was reported once" \
    test "$(events "$services_log" | grep -cxF "Could not create the command pipe, retrying")" = 1
list=$(qorctl list)
echo "$list"
check "EICAR file still listed, still released" listed_as released
check "the entry added just before the last stop loaded again" \
    grep -qF "Late.Added.Threat" <<<"$(qorctl query "$late")"
check "the entry saved before the kill loaded again" \
    grep -qF "Standalone.Added.Threat" <<<"$(qorctl query "$standalone_file")"
# While the service serves the pipe, the name always has an instance of the service's: a program
# that tries to take it only joins the service's pipe (Wine) or is refused (Windows).
timeout 30 "$wine" "$bin/pipe_squatter.exe" another-owner >"$work/late-squatter.log" 2>/dev/null
check "a program cannot take the name while the service serves it" \
    bash -c "! tr -d '\r' <'$work/late-squatter.log' | grep -qx squatting"

step "start again while a program holds the name with room for more instances"
# The service's instances would join that pipe and take its security, whose owner is not the
# service's account: every instance is checked and none of them is served.
w sc stop QorOAScanner >/dev/null
check "service stopped" wait_for_state 1 60
: >"$work/squatter.log"
"$wine" "$bin/pipe_squatter.exe" another-owner >>"$work/squatter.log" 2>/dev/null &
squatter_pid=$!
deadline=$((SECONDS + 30))
until squatter_says squatting || [ $SECONDS -ge $deadline ]; do sleep 0.2; done
check "squatter holds the pipe name, with room for more" squatter_says squatting
svc start >/dev/null
check "running again" test "$(service_state)" = 4
check "the name held by another program reported" \
    wait_for_event "The command pipe's name is held by another program, retrying" 1 30
qorctl list >/dev/null
check "qorctl refuses the squatter (exit 4)" test $? = 4
wait "$squatter_pid"
check "the squatter received nothing" squatter_says "received 0 bytes"
check "pipe served again once the squatter is gone" \
    wait_for_event "Command pipe listening again" 2 90
list=$(qorctl list)
check "the service serves the list again" listed_as released

step "remove"
out=$(svc remove)
echo "$out"
check "remove reports success" grep -qx "Service deleted successfully" <<<"$out"
check "service stopped cleanly first" wait_for_event "Deleting black list manager" 2 10
check "service gone" test -z "$(service_state)"
check "service key gone, cipher settings with it" bash -c "! '$wine' reg query '$service_key' >/dev/null 2>&1"
check "event source gone" bash -c "! '$wine' reg query '$source_key' >/dev/null 2>&1"
out=$(svc remove)
rc=$?
check "removing again finds no service ($out)" test "$out" = "OpenService failed (1060)"
check "and exits 1 ($rc)" test "$rc" = 1

step "command words in capitals"
out=$(svc INSTALL)
echo "$out"
check "INSTALL installs" test "$(service_state)" = 1
out=$(svc REMOVE)
echo "$out"
check "REMOVE removes" test -z "$(service_state)"

echo
if [ "$failures" -gt 0 ]; then
    echo "service end to end: $failures check(s) failed; logs in $work"
    exit 1
fi
echo "service end to end: all checks passed"
