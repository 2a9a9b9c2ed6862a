# Sourced by the panel's Wine checks: a virtual X display (Xvfb, on a free display number) and
# a Wine server whose desktop is on it, torn down on exit whatever happens. Gives $work (a
# scratch folder), $WINE and wine_run (wine_env.sh); a check that starts a program in the
# background puts its process id into $panel_pid, which is ended too.
work=$(mktemp -d)
xvfb_pid="" panel_pid="" wineserver=""
cleanup() {
    [ -n "$panel_pid" ] && kill "$panel_pid" 2>/dev/null
    if [ -n "$wineserver" ]; then
        # The virtual desktop was for this check only; the server goes with our display.
        "$WINE" reg delete 'HKCU\Software\Wine\Explorer' /v Desktop /f </dev/null >/dev/null 2>&1
        "$wineserver" -k >/dev/null 2>&1
    fi
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

if ! command -v Xvfb >/dev/null; then
    echo "SKIPPED: Xvfb is not installed (./build.sh windows installs it)"
    exit 77
fi
# Xvfb picks a free display itself and reports its number.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
if [ ! -s "$work/display" ]; then
    echo "FAILED: Xvfb did not start"
    exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"

source "$QUILL_WINE_ENV"
wineserver="$(dirname "$WINE")/wineserver"
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
# Every window goes into one virtual desktop that Wine draws itself, captions included, on our
# display. A server (and desktop) still running from an earlier check is stopped first, so that
# the desktop starts anew with this setting and display.
"$WINE" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Quill /f </dev/null >/dev/null 2>&1
"$WINE" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Quill /d 800x600 /f </dev/null >/dev/null 2>&1
# This Wine does not find its own fonts (fonts-wine: Tahoma, and Marlett for the caption
# buttons) where Debian installs them, only in the prefix's font folder; and Japanese captions
# need a font for the system's Japanese fallback face (fonts-ipafont-gothic).
if [ -d /usr/share/wine/fonts ]; then
    mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
    ln -sf /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
fi
"$WINE" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'MS UI Gothic' /d IPAGothic /f </dev/null >/dev/null 2>&1
"$wineserver" -k >/dev/null 2>&1
"$wineserver" -w >/dev/null 2>&1
"$WINE" cmd /c exit </dev/null >/dev/null 2>&1

