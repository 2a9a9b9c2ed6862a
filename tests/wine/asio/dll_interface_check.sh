#!/bin/bash
# The DLL's interface to the system, read with MinGW's objdump: exactly the five exports under
# their undecorated names, and imports from the system's own DLLs only (the compiler's runtime
# is linked in: no libstdc++, libgcc or winpthread DLL).
# Usage: dll_interface_check.sh OBJDUMP DLL
set -eu
objdump=$1
dll=$2
headers=$(mktemp)
trap 'rm -f "$headers"' EXIT
"$objdump" -p "$dll" >"$headers"

status=0
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' "$headers" | sort)
expected=$(printf '%s\n' DllCanUnloadNow DllEntryPoint DllGetClassObject DllRegisterServer DllUnregisterServer)
if [ "$exports" != "$expected" ]; then
    echo "FAILED: $(basename "$dll") exports (expected <, found >)"
    diff <(echo "$expected") <(echo "$exports") || true
    status=1
fi

# Names compare without letter case, as the loader compares them.
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$headers" | tr '[:lower:]' '[:upper:]' | sort -u)
allowed="KERNEL32.DLL ADVAPI32.DLL OLE32.DLL USER32.DLL WINMM.DLL MSVCRT.DLL"
if ! grep -qx KERNEL32.DLL <<<"$imports"; then
    echo "FAILED: no import table read from $(basename "$dll")"
    status=1
fi
for import in $imports; do
    if [[ " $allowed " != *" $import "* ]]; then
        echo "FAILED: $(basename "$dll") imports $import, which is not one of the system's DLLs"
        status=1
    fi
done
[ $status -eq 0 ] && echo "ok: $(basename "$dll") exports" $exports "and imports" $imports
exit $status
