#!/usr/bin/env bash
# wine-prefix.sh init|stop <prefix>: makes a private Wine prefix ready, or ends its wineserver.
set -euo pipefail
action=$1
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  init)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "wine: creating prefix $WINEPREFIX"
      mkdir -p "$WINEPREFIX"
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w
      [ -f "$WINEPREFIX/system.reg" ] || { echo "wine: prefix creation failed" >&2; exit 1; }
    fi
    ;;
  stop) wineserver -k 2>/dev/null || true ;;
  *) echo "usage: $0 init|stop <prefix>" >&2; exit 2 ;;
esac
