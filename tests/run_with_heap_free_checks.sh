#!/usr/bin/env bash
# Runs a Windows program under Wine with the heap's free checking on for it
# (GlobalFlag 0x30, heap tail and free checks, as gflags sets it), in a Wine
# prefix of its own, so the flag reaches no other program. The prefix is made
# on first use.
#
#   run_with_heap_free_checks.sh WINE PREFIX PROGRAM [ARGUMENT...]
set -euo pipefail
wine=$1
export WINEPREFIX=$2
shift 2
wineserver=$(dirname "$wine")/wineserver
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
fi
options='HKLM\Software\Microsoft\Windows NT\CurrentVersion\Image File Execution Options'
"$wine" reg add "$options\\$(basename "$1")" /v GlobalFlag /t REG_DWORD /d 0x30 /f >/dev/null
rc=0
"$wine" "$@" || rc=$?
"$wineserver" -w
exit "$rc"
