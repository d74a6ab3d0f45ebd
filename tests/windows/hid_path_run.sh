#!/usr/bin/env bash
# Inside zephskf-sandbox: a wine prefix, wine server and device services of
# their own, started here so that winebus sees this namespace's hidraw tree
# through the statfs shim.   hid_path_run.sh PREFIX SHIM PROGRAM DLL
set -uo pipefail
prefix="$1" shim="$2" program="$3" dll="$4"
wine=/usr/lib/wine/wine64 server=/usr/lib/wine/wineserver64
export WINEPREFIX="$prefix" WINEDEBUG="${ZEPH_HID_WINEDEBUG:--all}" LD_PRELOAD="$shim"
"$server" -k 2>/dev/null
if [ ! -f "$prefix/system.reg" ]; then
  "$wine" wineboot --init >/dev/null 2>&1
  # winebus starts its udev bus, which reads hidraw devices, only without SDL.
  "$wine" reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v "Enable SDL" /t REG_DWORD /d 0 /f \
    >/dev/null 2>&1
  "$server" -k
fi
"$wine" wineboot >/dev/null 2>&1
timeout 60 "$wine" "$program" "$dll"
rc=$?
"$server" -k 2>/dev/null
exit $rc
