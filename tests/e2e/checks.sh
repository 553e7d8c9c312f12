# Sourced by the end-to-end scripts: counted checks. The script ends with `exit $((failures > 0))`.
failures=0
pass() { printf 'ok   %s\n' "$*"; }
fail() {
    printf 'FAIL %s\n' "$*"
    failures=$((failures + 1))
}
check() {  # check <description> <command...>
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

# wine_started <log> <wine> <program> <arguments...>: runs a Windows program, its output to the
# standard output and Wine's errors appended to <log>. Wine's start of a program can fail before
# the program runs: the new process cannot map its shared user data (an address conflict), Wine
# says so on its error channel and the start ends with status 1 and no output (seen with Debian
# 12's Wine 8 about once in 4,000 starts). Nothing of the program ran, so it is started again, at
# most three times; any other failure is the program's own and stands.
wine_started() {
    local log=$1 attempt out status
    shift
    for attempt in 1 2 3; do
        out=$(WINEDEBUG=err+all,fixme-all "$@" 2>"$log.last")
        status=$?
        cat "$log.last" >>"$log"
        if [ "$status" -ne 1 ] || [ -n "$out" ] || [ "$attempt" = 3 ] ||
            ! grep -qF "wine: failed to map the shared user data" "$log.last"; then
            rm -f "$log.last"
            printf '%s\n' "$out"
            return "$status"
        fi
        printf 'wine_started: Wine could not start %s, started again\n' "$2" >>"$log"
    done
}
