# Sourced, not run. A private Wine prefix and program folder in which the service runs under
# Wine's service control manager, with its event-log entries captured; shared by the service's
# end-to-end test and scripts/run.sh.
# Set before sourcing: bin (the built programs' folder) and work (a folder this may wipe).

source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/wine-env.sh"
wine=${QOR_WINE:-/usr/bin/wine}
# Wine writes every event-log entry to this debug channel; services inherit the channels and the
# standard error of the first process of the prefix's session.
eventlog_debug="warn+eventlog,err+eventlog,trace+eventlog"
export WINEPREFIX="$work/prefix"
app="$work/app"
services_log="$work/services.log"
service_key='HKLM\System\CurrentControlSet\Services\QorOAScanner'
source_key='HKLM\System\CurrentControlSet\Services\EventLog\Application\QorOAScanner'

# Every file of a Wine prefix belongs to the one Wine user, so no program folder here is
# protected as install requires; test prefixes only.
export QOR_ALLOW_UNPROTECTED_PROGRAM_FOLDER=1

w() { "$wine" "$@" 2>/dev/null | tr -d '\r'; }
# The programs run from the private folder, so the black-list file lands there.
in_app() { (cd "$app" && "$wine" "./$1" "${@:2}" 2>/dev/null | tr -d '\r'); }
svc() { in_app ResidentScanSvc.exe "$@"; }
fltsim() { in_app fltsim.exe "$@"; }
qorctl() { in_app qorctl.exe "$@"; }

# Wipes $work, copies the programs and their data files, creates the prefix and starts the
# session that captures the event log.
session_create() {
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
    mkdir -p "$WINEPREFIX" "$app"
    local f
    for f in ResidentScanSvc.exe msg_defs.dll QORFLT.DLL SCAN.DLL fltsim.exe qorctl.exe; do
        cp "$bin/$f" "$app/" || return 1
    done
    # The engine's signature database and any other data file beside the programs.
    find "$bin" -maxdepth 1 -type f ! -iname '*.exe' ! -iname '*.dll' ! -name '*.qql*' \
        -exec cp {} "$app/" \;
    if ! WINEDEBUG=-all "$wine" wineboot -i >"$work/wineboot.log" 2>&1; then
        echo "wineboot failed, see $work/wineboot.log" >&2
        return 1
    fi
    wineserver -w
    [ -f "$WINEPREFIX/system.reg" ] || { echo "wineboot made no prefix in $WINEPREFIX" >&2; return 1; }
    # services.exe, and every service it starts, inherit the first process's debug channels and
    # standard error; a persistent server keeps that session, and so the log, between commands.
    wineserver -p
    WINEDEBUG=$eventlog_debug "$wine" cmd /c exit >/dev/null 2>"$services_log"
}

session_end() {
    svc remove >/dev/null 2>&1 || true
    wineserver -k 2>/dev/null || true
}

# The entries written so far, one a line: the event id, then each insertion string, tab-separated.
# Wine's stub of ReportEventW names the id and the count of strings on its fixme line, then
# writes each string on a line of its own from the same thread, each backslash doubled and each
# character outside ASCII as \xxxx.
entries() {
    awk '
        function hex(text,    value, i) {
            value = 0
            for (i = 3; i <= length(text); ++i) {
                value = value * 16 + index("0123456789abcdef", tolower(substr(text, i, 1))) - 1
            }
            return value
        }
        /:fixme:advapi:ReportEventW \(/ {
            thread = substr($0, 1, 4)
            split($0, field, ",")
            id[thread] = field[4]
            left[thread] = hex(field[6])
            line[thread] = field[4]
            next
        }
        /:eventlog:ReportEventW L"/ {
            thread = substr($0, 1, 4)
            if (left[thread] <= 0) next
            text = $0
            sub(/^[^"]*L"/, "", text)
            sub(/"\r?$/, "", text)
            line[thread] = line[thread] "\t" text
            if (--left[thread] == 0) print line[thread]
        }' "${1:-$services_log}"
}

# The texts of the event-log entries written so far, the bracketed error code removed.
events() { sed -n 's/.*:eventlog:ReportEventW L"\(.*\) \[-\{0,1\}[0-9]*\]"\r\{0,1\}$/\1/p' "$@"; }

service_state() { w sc query QorOAScanner | awk '/STATE/ {print $3; exit}'; }

wait_for_state() {  # wait_for_state <state number> <seconds>
    local deadline=$((SECONDS + $2))
    while [ "$(service_state)" != "$1" ]; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 1
    done
}

wait_for_event() {  # wait_for_event <text> <count> <seconds>
    local deadline=$((SECONDS + $3))
    while [ "$(events "$services_log" | grep -cxF "$1")" -lt "$2" ]; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 1
    done
}

reg_value() {  # reg_value <key> <name>: "<type> <data>"
    w reg query "$1" /v "$2" | awk -v n="$2" '$1 == n {print $2, $3; exit}'
}

# check_service_registration <program folder> <type of EventMessageFile>: the service and its
# event source as install makes them (the checks of checks.sh).
check_service_registration() {
    check "own process" test "$(reg_value "$service_key" Type)" = "REG_DWORD 0x10"
    check "automatic start" test "$(reg_value "$service_key" Start)" = "REG_DWORD 0x2"
    check "normal error control" test "$(reg_value "$service_key" ErrorControl)" = "REG_DWORD 0x1"
    check "local system account" test "$(reg_value "$service_key" ObjectName)" = "REG_SZ LocalSystem"
    check "display name" test "$(reg_value "$service_key" DisplayName)" = "REG_SZ QorOAScanner"
    local message_file
    message_file=$(w reg query "$source_key" /v EventMessageFile |
        sed -n "s/^ *EventMessageFile *$2 *//p")
    check "event message file beside the program" \
        test "$message_file" = "$(w winepath -w "$1/msg_defs.dll")"
    check "event types supported" test "$(reg_value "$source_key" TypesSupported)" = "REG_DWORD 0x7"
}

# check_failure_actions: the service restarts after 5 s, 30 s and 60 s, its failure count reset
# after a day, after an error exit too. Wine's manager keeps none (it drops the actions and answers
# ERROR_INVALID_LEVEL), so there the service's start must have said that it could not set them.
check_failure_actions() {
    local actions
    actions=$(w "$bin/service_failure_actions.exe" QorOAScanner)
    if [ "$actions" = "not kept: 124" ]; then
        echo "(this service control manager keeps no failure actions)"
        check "the start reports the failure actions it could not set" \
            wait_for_event "Could not set failure actions" 1 10
    else
        check "restart after 5 s, 30 s, 60 s, reset after a day, after an error exit too ($actions)" \
            test "$actions" = "reset 86400 restart 5000 restart 30000 restart 60000 flag 1"
    fi
}

eicar_text='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
