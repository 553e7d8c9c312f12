#!/usr/bin/env bash
# wine-prefix.sh init|stop <prefix>: makes a private Wine prefix ready, its server running until
# stop, or ends that server.
set -euo pipefail
action=$1
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
export WINEPREFIX=$2
case "$action" in
  init)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "wine: creating prefix $WINEPREFIX"
      mkdir -p "$WINEPREFIX"
      wineboot -i >"$WINEPREFIX.wineboot.log" 2>&1 || {
        echo "wine: wineboot failed, see $WINEPREFIX.wineboot.log" >&2
        exit 1
      }
      wineserver -w
      [ -f "$WINEPREFIX/system.reg" ] || { echo "wine: prefix creation failed" >&2; exit 1; }
    fi
    # One server for every program run in the prefix until stop: a server that ends when idle
    # can go just as the next program connects to it ("recvmsg: Connection reset by peer").
    # The session's first program starts the system processes, which live as long as the server
    # and keep that program's standard output: started here, on /dev/null, they hold no test's.
    setsid wineserver -p </dev/null >/dev/null 2>&1
    setsid wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop) wineserver -k 2>/dev/null || true ;;
  *) echo "usage: $0 init|stop <prefix>" >&2; exit 2 ;;
esac
