#!/bin/sh
# Draws the panel's two dialogs in every language it speaks with `quillsim panel --svg`:
# settings_<lang>.svg (one interface, picked at 48000 Hz) and no_device_<lang>.svg. Prints
# the controls whose text the fit estimate finds too big (outlined red in the pictures).
#   docs/panel/generate.sh [path/to/quillsim]   (default: build/default/tools/quillsim/quillsim)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
quillsim=${1:-"$here/../../build/default/tools/quillsim/quillsim"}
for lang in en ja de fr it es nl pt; do
    "$quillsim" panel --lang "$lang" --actions rate=48000,wait=500 --svg "$here/settings_$lang.svg" |
        sed -n "s/^ *\(.*OVERFLOWS.*\)/settings_$lang: \1/p"
    "$quillsim" panel --lang "$lang" --devices 0 --svg "$here/no_device_$lang.svg" |
        sed -n "s/^ *\(.*OVERFLOWS.*\)/no_device_$lang: \1/p"
done
