#!/usr/bin/env bash
# wine-prefix.sh init|stop <prefix>: makes a private Wine prefix ready, or ends its wineserver.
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
    ;;
  stop) wineserver -k 2>/dev/null || true ;;
  *) echo "usage: $0 init|stop <prefix>" >&2; exit 2 ;;
esac
