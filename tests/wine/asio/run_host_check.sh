#!/bin/bash
# Runs a check program of ours under Wine and shows its lines; its exit code is the result.
# Usage: run_host_check.sh PROGRAM
set -u
source "$QUILL_WINE_ENV"
program=$1

work=$PWD/$(basename "$program" .exe).files
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
wine_run program.out program.err "$program"
status=$?
cat program.out
[ -s program.err ] && cat program.err
[ $status -eq 0 ] || echo "FAILED: $(basename "$program") exited with $status"
exit $status
