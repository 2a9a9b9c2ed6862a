#!/bin/bash
# A host of ours creates the registered driver through COM under Wine, where no QZ-7K exists,
# and checks the answers of a driver without a device (asio_no_device_host.cpp).
# Usage: no_device_check.sh DLL HOST
set -u
source "$QUILL_WINE_ENV"
dll=$1
host=$2

work=$PWD/asio_no_device.files
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
cp "$dll" "$WINEPREFIX/drive_c/windows/system32/Quillasio64.dll"
if ! wine_run regsvr32.out regsvr32.err regsvr32 /s 'C:\windows\system32\Quillasio64.dll'; then
    echo "FAILED: regsvr32 exited with $?"
    exit 1
fi
wine_run host.out host.err "$host"
status=$?
cat host.out
[ -s host.err ] && cat host.err
wine_run regsvr32.out regsvr32.err regsvr32 /u /s 'C:\windows\system32\Quillasio64.dll'
[ $status -eq 0 ] || echo "FAILED: the host exited with $status"
exit $status
