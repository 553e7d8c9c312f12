# Sourced by every script that runs Windows programs, so that results never depend on the
# caller's environment. Wine maps Unix file names through the locale (a name with a byte such
# as 0xE9 is found again only under a UTF-8 locale), and takes its own settings from variables.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset LANGUAGE WINEARCH WINELOADER WINESERVER WINEDLLPATH WINEESYNC WINEFSYNC WINEDEBUGGER
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
