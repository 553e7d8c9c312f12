#!/usr/bin/env bash
# Prints what the failed tests of a build's last ctest run said, in short: each GoogleTest
# failure with the lines that explain it, or the end of a script test's output. A log that keeps
# only the end of a run (as CI's does) then still shows why a test failed.
# Usage: scripts/test-failures.sh <build dir>
set -uo pipefail
log="${1:?usage: test-failures.sh <build dir>}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  function flush(   i, n) {
    if (name == "" || passed) return
    printf "\n--- %s\n", name
    n = 0
    after = 0
    for (i = 1; i <= lines; i++) {
      if (line[i] ~ /: Failure$/) after = 6
      if (after > 0 || line[i] ~ /^\[  FAILED  \]/) { print line[i]; n++ }
      if (after > 0) after--
    }
    if (n == 0) for (i = (lines > 20 ? lines - 19 : 1); i <= lines; i++) print line[i]
  }
  /^[0-9]+\/[0-9]+ Testing: / { flush(); name = $3; lines = 0; passed = 0; inside = 0; next }
  /^Output:$/ { inside = 1; getline; next }
  /^<end of output>$/ { inside = 0; next }
  inside { sub(/\r$/, ""); line[++lines] = $0; next }
  /^Test Passed\.$/ { passed = 1 }
  END { flush() }
' "$log"
