#!/usr/bin/env bash
# The shared registry key's texts under Wine, written beyond the ANSI code page: an installation
# folder with a non-Latin name, a version and a copyright with signs outside ASCII. The probe
# must read them as written (README path, version line, copyright line), and the panel, with no
# device, must enable its README button for the README below that folder.
#   shared_texts_check.sh QUILLPANEL_EXE PANEL_PROBE_EXE SHARED_TEXTS_PROBE_EXE
set -u
panel=$1 probe=$2 texts=$3
here=$(cd "$(dirname "$0")" && pwd)

source "$here/wine_display.sh"

key='HKCR\CLSID\{5D0E3B21-7C44-4f0a-9E13-2A6B8C4F7D01}\QLID0042'
folder_name='Quill Überall 日本'
windows_folder="C:\\Program Files\\$folder_name"
unix_folder="$WINEPREFIX/drive_c/Program Files/$folder_name"
version='Ver.1.0.0 β'
copyright='© 2026 Quill — 日本'

# The prefix is shared with the other checks, which expect no shared key: it goes at the end,
# and whatever an interrupted run left goes first.
remove_texts() {
    "$WINE" reg delete "$key" /f </dev/null >/dev/null 2>&1
    rm -rf "$unix_folder"
}
trap 'remove_texts; cleanup' EXIT
remove_texts

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# A registry file in UTF-16 carries the texts whole; a command line would pass them through the
# ANSI code page.
python3 - "$work/texts.reg" "$windows_folder" "$version" "$copyright" <<'PY'
import sys

path, folder, version, copyright = sys.argv[1:]


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


lines = ["Windows Registry Editor Version 5.00", "",
         r"[HKEY_CLASSES_ROOT\CLSID\{5D0E3B21-7C44-4f0a-9E13-2A6B8C4F7D01}\QLID0042]",
         "@=" + quoted(folder), '"version"=' + quoted(version), '"copyright"=' + quoted(copyright), ""]
with open(path, "w", encoding="utf-16", newline="\r\n") as out:
    out.write("\n".join(lines))
PY
wine_run "$work/import.out" "$work/import.err" reg import "Z:$work/texts.reg" || fail "reg import refused the texts"
mkdir -p "$unix_folder/Readme"
: >"$unix_folder/Readme/Readme_EN.htm"

# A UTF-8 locale the host surely has: Wine then names the folder's Unix files in UTF-8, and
# takes English (United States) as the interface language.
if LC_ALL=C.UTF-8 wine_run "$work/probe.out" "$work/probe.err" "$texts" "Z:$work/texts.txt"; then
    printf 'readme\t%s\\Readme\\Readme_EN.htm\t1\nversion\tQZ-7K Driver %s\ncopyright\t%s\n' \
        "$windows_folder" "$version" "$copyright" >"$work/expected.txt"
    if diff "$work/expected.txt" "$work/texts.txt" >"$work/diff.txt"; then
        echo "ok: the texts read as written: $(cut -f2 "$work/texts.txt" | paste -sd '|')"
    else
        fail "the texts differ from what was written (< written, > read)"
        cat "$work/diff.txt"
    fi
else
    fail "the texts probe failed"
    cat "$work/probe.err"
fi

LC_ALL=C.UTF-8 "$WINE" "$panel" </dev/null >"$work/panel.out" 2>&1 &
panel_pid=$!
if wine_run "$work/seen.out" "$work/seen.err" "$probe" read "Z:$work/seen.txt"; then
    if grep -q $'^control\t1035\t1\t' "$work/seen.txt"; then
        echo "ok: the README button is enabled"
    else
        fail "the README button is disabled"
        grep '^control' "$work/seen.txt"
    fi
    wine_run "$work/press.out" "$work/press.err" "$probe" press 1 "Z:$work/press.txt" || fail "OK did not close the dialog"
    wait "$panel_pid" || fail "the panel did not end with exit code 0"
    panel_pid=""
else
    fail "no panel dialog appeared"
    cat "$work/panel.out"
fi

[ "$failures" -eq 0 ] || exit 1
