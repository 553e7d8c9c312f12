#!/usr/bin/env bash
# package_e2e.sh <bin dir> <evaluation package> <upgrade package> <upgrade's service program>
#                <product package> <x86|x64> [<the other platform's evaluation package>]
# The build's packages under Wine in a private prefix (the x86 ones in WoW64), as an administrator
# would use them: a quiet install of the evaluation package that leaves the service running and
# protecting; an administrator's settings (exclusions, a size limit, the detection events and the
# overflow archives) and the black list kept across a switch to the product at the same version
# and back, and a major upgrade that runs the new programs, every scan setting still in force;
# an uninstall that leaves the list and takes the settings, a later install finding the list;
# then the product package, refused outside Program Files, and installed without the suite's
# libraries, which the service names instead of claiming to listen; the other platform's package
# refused over this one. (Wine's msiexec /fa restores no file and starts no service, so a repair
# is not tried.)
set -uo pipefail
bin=$(cd "${1:?usage: $0 <bin dir> <package> <upgrade package> <upgrade service> <product> <arch>}" && pwd)
package=$2 upgrade=$3 upgrade_service=$4 product=$5 arch=${6:-x64} other_platform=${7:-}
work="$(dirname "$bin")/e2e-package"
source "$(dirname "${BASH_SOURCE[0]}")/../service/service_session.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"

step() { printf '\n== %s\n' "$*"; }
die() {
    fail "$*"
    exit 1
}
end_prefix() { wineserver -k 2>/dev/null || true; }
trap end_prefix EXIT

# A 32-bit package installs into the 32-bit program folder of a 64-bit Windows.
program_files="Program Files"
[ "$arch" = x86 ] && program_files="Program Files (x86)"
installed="$WINEPREFIX/drive_c/$program_files/Qor/OAScanner"
programs=(ResidentScanSvc.exe msg_defs.dll QORFLT.DLL SCAN.DLL qorscan.db qorctl.exe
    PolicyDefinitions/QorOAScanner.admx PolicyDefinitions/en-US/QorOAScanner.adml)
stand_ins=(QORFLT.DLL SCAN.DLL qorscan.db)
msiexec() { "$wine" msiexec "$1" "$(w winepath -w "$2")" /qn "${@:3}" >/dev/null 2>&1; }
installed_qorctl() { (cd "$work" && "$wine" "$installed/qorctl.exe" "$@" 2>/dev/null | tr -d '\r'); }
all_programs_there() {
    local f
    for f in "${programs[@]}"; do [ -f "$installed/$f" ] || return 1; done
}
no_program_there() {
    local f
    for f in "${programs[@]}"; do [ ! -e "$installed/$f" ] || return 1; done
}
key_gone() { ! "$wine" reg query "$1" >/dev/null 2>&1; }
# The products of the upgrade code registered for Apps and Features, of either platform (the
# x86 ones in the 32-bit view).
registered_products() {
    local view
    for view in 'HKLM\Software' 'HKLM\Software\Wow6432Node'; do
        w reg query "$view\Microsoft\Windows\CurrentVersion\Uninstall" /s |
            sed -n 's/^ *DisplayName *REG_SZ *\(QorOAScanner.*\)$/\1/p'
    done
}
# fltsim's answer for a file: "<access> <how>", e.g. "allowed scanned".
answer() {
    (cd "$work" && "$wine" "$bin/fltsim.exe" access "$1" 2>/dev/null | tr -d '\r') |
        awk '/^access:/ {a = $2} /^how:/ {h = $2} END {print a, h}'
}
# The installed service's process in this prefix, if it runs.
service_process_runs() {
    local pid
    for pid in $(pgrep -f 'Qor.OAScanner.ResidentScanSvc\.exe'); do
        grep -qxzF "WINEPREFIX=$WINEPREFIX" "/proc/$pid/environ" 2>/dev/null && return 0
    done
    return 1
}
# Wine's installer sends the stop control but does not wait for the service to stop, as Windows
# Installer does, so its file changes would race the service's shutdown: stop it first here.
stop_service() {
    w sc stop QorOAScanner >/dev/null
    wait_for_state 1 60 || return 1
    local deadline=$((SECONDS + 30))
    while service_process_runs; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.2
    done
}

step "private prefix in $work, its event log captured"
wineserver -k 2>/dev/null || true
rm -rf "$work"
mkdir -p "$WINEPREFIX" "$work/files"
WINEDEBUG=-all "$wine" wineboot -i >/dev/null 2>&1
wineserver -w
[ -f "$WINEPREFIX/system.reg" ] || die "prefix created"
wineserver -p
WINEDEBUG=$eventlog_debug "$wine" cmd /c exit >/dev/null 2>"$services_log"

step "quiet install of $(basename "$package")"
msiexec /i "$package"
check "msiexec /i succeeds" test $? = 0
check "the programs, the message file, the libraries and the database in Program Files" \
    all_programs_there
check "the service program is the build's" cmp -s "$installed/ResidentScanSvc.exe" \
    "$bin/ResidentScanSvc.exe"
check "service running" wait_for_state 4 60
# wixl writes the message file's path as REG_SZ; it names no variable, so it reads the same.
check_service_registration "$installed" REG_SZ
image=$(w reg query "$service_key" /v ImagePath | sed -n 's/^ *ImagePath *REG_[A-Z_]* *//p')
# Windows Installer quotes the program's path; Wine's does not.
check "image path of the installed program ($image)" \
    test "${image//\"/}" = "$(w winepath -w "$installed/ResidentScanSvc.exe")"
check "filter and pipe server start after one cycle" wait_for_event "Start Listening 0" 1 90
check "the evaluation package's stand-ins are named as such" wait_for_event "QORFLT.DLL and \
SCAN.DLL in the program folder are the evaluation stand-ins: only the simulated driver's accesses \
are scanned, nothing on this machine is intercepted. Install the suite's filter library and \
scanning engine to protect it" 1 10
# wixl has no failure-actions table: the service sets them at its first start.
check_failure_actions
# Secrets: only their type and length are looked at, never shown.
secret_shape() { reg_value "$service_key\\Parameters" "$1" | awk '{print $1, length($2) / 2}'; }
check "the service wrote a random 32-byte cipher key at start" \
    test "$(secret_shape CipherKey)" = "REG_BINARY 32"
check "and a 16-byte IV" test "$(secret_shape CipherIv)" = "REG_BINARY 16"

step "EICAR access through the simulated driver, listed by the installed qorctl"
printf '%s' "$eicar_text" >"$work/files/eicar.com"
eicar=$(w winepath -w "$work/files/eicar.com")
(cd "$work" && "$wine" "$bin/fltsim.exe" access "$eicar" >/dev/null 2>&1)
check "EICAR test file denied" test $? = 1
list=$(installed_qorctl list)
echo "$list"
listed_blocked() { grep -F "$eicar" <<<"$list" | grep -q "^blocked "; }
check "EICAR file listed as blocked" listed_blocked
# An overflow archive of the list, which no package owns.
archive="$installed/avdf.qql.20260101000000-1"
printf '<?xml version="1.0" ?>\n<BL id="1" enc="0">NULL</BL>\n' >"$archive"

step "an administrator's settings"
mkdir -p "$work/files/excluded"
printf '%s' "$eicar_text" >"$work/files/excluded/eicar.com"
in_excluded=$(w winepath -w "$work/files/excluded/eicar.com")
excluded=${in_excluded%\\eicar.com}
# Above the 1 MiB limit: passes unscanned, though it holds the test signature.
{ printf '%s' "$eicar_text"; head -c 2200000 /dev/zero; } >"$work/files/large.bin"
large=$(w winepath -w "$work/files/large.bin")
parameters="$service_key\\Parameters"
# Name, type, data: the scan settings (read at every reload) and the ones read at start.
settings=("ExcludedFolders REG_MULTI_SZ $excluded" "ExcludedExtensions REG_MULTI_SZ tmpx"
    "OnAccessMaxFileMegabytes REG_DWORD 1" "DetectionEventsPerMinute REG_DWORD 5"
    "OverflowArchives REG_DWORD 7" "OverflowArchiveMegabytes REG_DWORD 3")
for setting in "${settings[@]}"; do
    read -r name type data <<<"$setting"
    w reg add "$parameters" /v "$name" /t "$type" /d "$data" /f >/dev/null
done
check "qorctl reload: the settings applied, none refused" installed_qorctl reload
# check_values_kept <when>: every value as the administrator wrote it.
check_values_kept() {
    local setting name type data
    for setting in "${settings[@]}"; do
        read -r name type data <<<"$setting"
        [ "$type" = REG_DWORD ] && data=$(printf '0x%x' "$data")
        check "$1: $name is kept" test "$(reg_value "$parameters" "$name")" = "$type $data"
    done
}
# check_settings_kept <when>: the values kept; the scan settings in force as qorctl status and
# the accesses show them; the list kept, the service protecting.
check_settings_kept() {
    local when=$1 status
    check_values_kept "$when"
    status=$(installed_qorctl status)
    # 10: the evaluation's stand-ins protect only the simulated driver's accesses.
    check "$when: qorctl status exits 10 (running, answering, protecting with the stand-ins)" \
        test $? = 10
    echo "$status"
    check "$when: the excluded folder in force" \
        grep -qxF "Excluded folders:      $excluded (local)" <<<"$status"
    check "$when: the excluded extension in force" \
        grep -qxF "Excluded extensions:   tmpx (local)" <<<"$status"
    check "$when: the size limit in force" \
        grep -qxF "Largest file scanned:  1 MiB (local)" <<<"$status"
    # The service answers an excluded and a too large file itself, without the engine; the
    # driver answers a file unchanged since a verdict from its cache: the access is what counts.
    check "$when: EICAR in the excluded folder passes unscanned" \
        test "$(answer "$in_excluded")" = "allowed scanned"
    check "$when: EICAR in a file over 1 MiB passes unscanned" \
        test "$(answer "$large" | cut -d' ' -f1)" = allowed
    check "$when: the listed EICAR file is still denied" \
        test "$(answer "$eicar" | cut -d' ' -f1)" = denied
    list=$(installed_qorctl list)
    check "$when: the EICAR entry is kept, blocked" listed_blocked
    check "$when: the archive is kept" test -f "$archive"
}
check_settings_kept "set"
listens=1

step "edition switch at the same version: $(basename "$product") over the evaluation"
check "service stopped (Wine's installer would not wait)" stop_service
msiexec /i "$product"
check "msiexec /i of the product succeeds" test $? = 0
check "the product replaced the evaluation" test "$(registered_products)" = QorOAScanner
stand_ins_gone() {
    local f
    for f in "${stand_ins[@]}"; do [ ! -e "$installed/$f" ] || return 1; done
}
check "the stand-ins are gone" stand_ins_gone
# The product starts the service before the evaluation's stand-ins go; their removal stops it,
# and a service that missed the stop finds its filter library gone at its first cycle and stops.
# Wine's installer waits for neither, so the outcome is waited for here.
check "the service is not left running on removed stand-ins" wait_for_state 1 60
check_values_kept "product installed"

step "and back: the evaluation over the product"
msiexec /i "$package"
check "msiexec /i of the evaluation succeeds" test $? = 0
check "the evaluation replaced the product" test "$(registered_products)" = \
    "QorOAScanner Evaluation"
check "every file there" all_programs_there
check "service running" wait_for_state 4 60
listens=$((listens + 1))
check "filter and pipe server started" wait_for_event "Start Listening 0" $listens 90
check_settings_kept "after switching editions"

step "major upgrade to $(basename "$upgrade")"
check "service stopped (Wine's installer would not wait)" stop_service
msiexec /i "$upgrade"
check "msiexec /i of the higher version succeeds" test $? = 0
check "the upgrade replaced the installed version" test "$(registered_products)" = \
    "QorOAScanner Evaluation"
check "the service program is the upgrade's" cmp -s "$installed/ResidentScanSvc.exe" \
    "$upgrade_service"
check "the other files are there" all_programs_there
check "service running" wait_for_state 4 60
listens=$((listens + 1))
check "the new service started its filter and pipe server" \
    wait_for_event "Start Listening 0" $listens 90
check_settings_kept "after the upgrade"

step "uninstall"
check "service stopped (Wine's installer would not wait)" stop_service
msiexec /x "$upgrade"
check "msiexec /x succeeds" test $? = 0
check "service gone" test -z "$(service_state)"
check "service key gone" key_gone "$service_key"
check "event source gone" key_gone "$source_key"
check "program files gone" no_program_there
check "list file kept, with the entry" grep -qF "$eicar" "$installed/avdf.qql"
check "archive kept" test -f "$archive"
check "no product registered" test -z "$(registered_products)"

step "a later install finds the list"
msiexec /i "$upgrade"
check "msiexec /i succeeds" test $? = 0
check "service running" wait_for_state 4 60
listens=$((listens + 1))
check "filter and pipe server started" wait_for_event "Start Listening 0" $listens 90
list=$(installed_qorctl list)
check "the EICAR entry is listed, blocked" listed_blocked
check "the settings went with the service" \
    grep -qxF "Excluded folders:      none (default)" <(installed_qorctl status)
if [ -n "$other_platform" ]; then
    # Its removal of the service and the event source would leave this package without them.
    image=$(reg_value "$service_key" ImagePath)
    msiexec /i "$other_platform"
    check "the other platform's package is refused over this one" test $? != 0
    check "the service stays this package's" test "$(reg_value "$service_key" ImagePath)" = "$image"
    check "one product registered" test "$(registered_products)" = "QorOAScanner Evaluation"
fi
check "service stopped (Wine's installer would not wait)" stop_service
msiexec /x "$upgrade"
check "msiexec /x succeeds" test $? = 0

step "product package: only under Program Files"
elsewhere="$WINEPREFIX/drive_c/Qor"
msiexec /i "$product" 'INSTALLDIR=C:\Qor\'
check "msiexec /i with INSTALLDIR=C:\Qor is refused" test $? != 0
check "nothing installed there" test ! -e "$elsewhere/ResidentScanSvc.exe"
check "no service" test -z "$(service_state)"
msiexec /i "$product" 'INSTALLDIR=C:\Program Files\..\Qor\'
check "nor a way out of Program Files through .." test $? != 0
check "no service" test -z "$(service_state)"

step "product package without the suite's filter library and engine"
msiexec /i "$product"
check "msiexec /i succeeds" test $? = 0
check "service, message file and qorctl installed" test -f "$installed/ResidentScanSvc.exe" -a \
    -f "$installed/msg_defs.dll" -a -f "$installed/qorctl.exe"
check "no stand-in installed" test ! -e "$installed/QORFLT.DLL" -a ! -e "$installed/SCAN.DLL"
check "the missing filter library is named" wait_for_event "QORFLT.DLL is missing from the \
program folder: no file access is scanned. Install the suite's filter library and scanning engine \
beside the service" 1 90
check "and the service stops" wait_for_state 1 60
check "no Start Listening without a driver" \
    test "$(events "$services_log" | grep -c '^Start Listening')" = "$listens"
msiexec /x "$product"
check "msiexec /x succeeds" test $? = 0
check "service gone" test -z "$(service_state)"

exit $((failures > 0))
