#!/usr/bin/env bash
# The Win32 dialog toolkit under Wine on a virtual X display, on the panel's settings template
# (see dialog_toolkit_check.cpp).
#   dialog_toolkit_check.sh DIALOG_TOOLKIT_CHECK_EXE
set -u
check=$1
here=$(cd "$(dirname "$0")" && pwd)

source "$here/wine_display.sh"

status=0
timeout 120 "$WINE" "$check" "Z:$work/result.txt" </dev/null >"$work/out.txt" 2>"$work/err.txt" || status=$?
cat "$work/result.txt" 2>/dev/null
[ "$status" -eq 0 ] || { echo "FAILED: exit code $status"; cat "$work/err.txt"; }
exit "$status"
