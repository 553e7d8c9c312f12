#!/usr/bin/env bash
# Sets up everything, builds the service and its stand-ins, and shows the service doing its job in
# a private Wine prefix under build/: on-access verdicts through the simulated filter driver, the
# black list over the command pipe before and after a release and across a restart, and a clean
# stop.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh

say() { printf '\n==> %s\n' "$*"; }

preset=
case "${1:-}" in
  --preset) preset=${2:?--preset win32|win64} ;;
  "") ;;
  *) echo "usage: $0 [--preset win32|win64]   (default: the product, win32, where it can run)" >&2; exit 2 ;;
esac
if [ -z "${QOR_TEST_ROOT:-}" ]; then
  say "Bootstrap: Debian packages, the dependencies for both Windows targets, the test root"
  bash scripts/bootstrap.sh
  [ -n "$preset" ] || preset=$(bash scripts/test-root.sh preset)
  say "Build: the $preset preset (service, msg_defs.dll, QORFLT.DLL, SCAN.DLL, fltsim, qorctl)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target ResidentScanSvc msg_defs qor_qorflt_dll qor_scan_dll fltsim qorctl
  # The 32-bit product runs inside the test root, whose Wine runs it in WoW64.
  if [ "$preset" = win32 ]; then
    exec bash scripts/test-root.sh run bash scripts/run.sh --preset win32
  fi
fi

bin=$PWD/build/$preset/bin
work=$PWD/build/run
source tests/e2e/service/service_session.sh
trap session_end EXIT

say "Private Wine prefix $WINEPREFIX, the $preset programs copied to $app"
session_create
mkdir -p "$work/files"
printf 'an ordinary text file\n' >"$work/files/clean.txt"
printf '%s' "$eicar_text" >"$work/files/eicar.com"
clean=$(w winepath -w "$work/files/clean.txt")
eicar=$(w winepath -w "$work/files/eicar.com")

say "ResidentScanSvc.exe install"
installed=0
install_out=$(svc install) || installed=$?
echo "$install_out"
# Exit 2 is an install whose later step failed. Wine's service manager keeps no recovery actions
# (ChangeServiceConfig2 answers 124, ERROR_INVALID_LEVEL), so that step alone failing is expected
# here; any other failure ends the demonstration.
if [ "$installed" -ne 0 ] && ! { [ "$installed" -eq 2 ] &&
    [ "$(grep -c '^Could not' <<<"$install_out")" -eq 1 ] &&
    grep -qx 'Could not set failure actions (124)' <<<"$install_out"; }; then
    echo "The install failed (exit $installed)"
    exit 1
fi
say "ResidentScanSvc.exe start (returns once the service runs)"
svc start
w sc query QorOAScanner
say "Waiting one cycle (about 29 s) until the service starts the filter connection and the command pipe"
if ! wait_for_event "Start Listening 0" 1 90; then
    echo "The service did not start listening; its event log so far:"
    events "$services_log"
    exit 1
fi
events "$services_log"
say "qorctl status: protecting, proven by the self-test (exit 10: the evaluation stand-ins)"
qorctl status || true

say "On-access verdict for a clean file: $clean"
fltsim access "$clean" || true
say "On-access verdict for the EICAR test file: $eicar"
fltsim access "$eicar" || true

say "qorctl list: the infected file is blocked"
qorctl list
say "qorctl release $eicar"
qorctl release "$eicar"
say "qorctl list: released now"
qorctl list
say "On-access verdict for the released file"
fltsim access "$eicar" || true

say "Restart: sc stop, then start again"
w sc stop QorOAScanner >/dev/null
wait_for_state 1 60
echo "Shutdown events:"
events "$services_log" | sed -n '/^Finalizing cleanly$/,$p'
ls -l "$app/avdf.qql"
svc start
echo "Waiting for the second start to listen"
wait_for_event "Start Listening 0" 2 90
say "qorctl list after the restart: the entry is kept"
qorctl list

say "Stopping cleanly: sc stop, remove, wineserver -k"
w sc stop QorOAScanner >/dev/null
wait_for_state 1 60
echo "service state: stopped"
svc remove
wineserver -k
trap - EXIT
say "Done. Logs and the prefix stay in $work"
