#!/usr/bin/env bash
# The panel under Wine on a virtual X display, with no device connected: in each language of
# its string tables it must show the no-device dialog with the caption and texts of that
# language's table, read back from the live window; a user interface language without a table
# shows English. A screenshot of each goes to the build folder. A second panel started while
# one runs brings the first one's dialog back to the front and ends without a dialog of its own.
#   no_device_check.sh QUILLPANEL_EXE PANEL_PROBE_EXE PANEL_STRINGS_TSV SCREENSHOT_DIR
set -u
panel=$1 probe=$2 strings=$3 screenshots=$4
here=$(cd "$(dirname "$0")" && pwd)

source "$here/wine_display.sh"

mkdir -p "$screenshots"
import=$(command -v import || true)
[ -n "$import" ] || echo "NOTE: no screenshots: ImageMagick's import is missing (./build.sh windows installs it)"

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# start_panel LOCALE: the panel in the background, its output in a file.
start_panel() {
    LC_ALL=$1 LANG=$1 "$WINE" "$panel" </dev/null >"$work/panel.out" 2>&1 &
    panel_pid=$!
}

# close_panel: presses OK and expects the panel to end with exit code 0.
close_panel() {
    wine_run "$work/press.txt" "$work/probe.err" "$probe" press 1 'Z:'"$work/press.txt" || fail "OK did not close the dialog"
    if ! wait "$panel_pid"; then fail "the panel did not end with exit code 0"; fi
    panel_pid=""
}

# The eight languages of the tables (the locale that selects each), and Russian, which has
# no table of its own.
languages=(
    "en_US.UTF-8 en en" "ja_JP.UTF-8 ja ja" "de_DE.UTF-8 de de" "fr_FR.UTF-8 fr fr"
    "it_IT.UTF-8 it it" "es_ES.UTF-8 es es" "nl_NL.UTF-8 nl nl" "pt_BR.UTF-8 pt pt"
    "ru_RU.UTF-8 ru en")
for entry in "${languages[@]}"; do
    read -r locale name table <<<"$entry"
    start_panel "$locale"
    seen="$work/seen-$name.txt"
    if ! wine_run "$work/probe.out" "$work/probe.err" "$probe" read "Z:$seen"; then
        fail "$name: no panel dialog appeared"
        cat "$work/panel.out"
        kill "$panel_pid" 2>/dev/null
        wait "$panel_pid" 2>/dev/null
        panel_pid=""
        continue
    fi
    python3 "$here/expected_texts.py" "$strings" "$table" >"$work/expected.txt"
    grep -E '^(caption|control)' "$seen" | sort >"$work/shown.txt"
    if diff "$work/expected.txt" "$work/shown.txt" >"$work/diff.txt"; then
        echo "ok: $name ($locale): $(grep '^caption' "$seen" | cut -f2)"
    else
        fail "$name ($locale): the dialog differs from the $table string table (< expected, > shown)"
        cat "$work/diff.txt"
    fi
    if [ -n "$import" ]; then
        sleep 1  # the dialog paints itself after it appears
        read -r _ x y w h < <(grep '^rect' "$seen")
        "$import" -display "$DISPLAY" -window root -crop "${w}x${h}+${x}+${y}" +repage \
            "$screenshots/panel-no-device-$name.png" 2>"$work/import.err" || fail "$name: no screenshot: $(cat "$work/import.err")"
    fi
    close_panel
done

# A second panel while one runs: it restores the first one's minimized dialog, brings it to the
# front and ends; no second dialog appears.
start_panel en_US.UTF-8
if wine_run "$work/probe.out" "$work/probe.err" "$probe" minimize "Z:$work/minimized.txt" &&
    grep -qx $'iconic\t1' "$work/minimized.txt"; then
    if timeout 60 "$WINE" "$panel" </dev/null >"$work/second.out" 2>&1; then
        wine_run "$work/probe.out" "$work/probe.err" "$probe" read "Z:$work/raised.txt"
        before=$failures
        for fact in $'windows\t1' $'iconic\t0' $'foreground\t1'; do
            grep -qx "$fact" "$work/raised.txt" || fail "second panel: expected '${fact/$'\t'/ }' after it ran"
        done
        [ "$failures" -eq "$before" ] && echo "ok: a second panel raised the first and ended"
    else
        fail "the second panel did not end with exit code 0"
    fi
else
    fail "the first panel's dialog could not be minimized"
fi
close_panel

[ "$failures" -eq 0 ] || exit 1
echo "screenshots: $screenshots"
