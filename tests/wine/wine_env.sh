# Sourced by the Wine checks. Finds 64-bit Wine (exits 77, CTest's skip code, with the reason
# when there is none), keeps the prefix in the build folder and starts the Wine server.
# Wine's helper processes (the server, its services) inherit standard output and keep it open
# after the program ends, so a check that captures a program's output through a pipe would
# wait for them: the server is started first with its output on /dev/null, and programs write
# what the check reads into files (wine_run).
WINE=""
for candidate in "${QUILL_WINE:-}" /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then WINE=$candidate; break; fi
done
if [ -z "$WINE" ]; then
    echo "SKIPPED: 64-bit Wine is not installed (./build.sh windows installs it)"
    exit 77
fi
export WINEPREFIX="${QUILL_WINEPREFIX:?set by CTest}"
export WINEDEBUG=-all
# No prompts for the .NET and HTML runtimes when a prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    "$WINE" wineboot -i </dev/null >/dev/null 2>&1
fi
"$WINE" cmd /c exit </dev/null >/dev/null 2>&1

# wine_run OUT ERR PROGRAM [ARGS...]: runs a Windows program, its output into files; returns
# its exit code.
wine_run() {
    local out=$1 err=$2
    shift 2
    "$WINE" "$@" </dev/null >"$out" 2>"$err"
}
