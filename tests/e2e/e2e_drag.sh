# SPDX-License-Identifier: MIT
# Drag and drop over XDND into another toolkit's program: a cell dragged with the mouse onto a
# GTK 3 text field drops exactly the tag that copying it puts on the clipboard. The drag leaves
# the selection and the clipboard alone, and a click afterwards still selects.
source "$(dirname "$0")/lib.sh"

printf 'text from another program' | xclip -selection clipboard
start_velquin
window=$(wait_window "Norlap - Velquin")
/usr/bin/python3 "$(dirname "$0")/drop_target.py" "Drop target" 100 500 >"$E2E_TMP/dropped" \
    2>"$E2E_TMP/drop_target.log" &
E2E_PIDS+=("$!")
target=$(wait_window "Drop target")

read -r origin_x origin_y <<<"$(client_position "$window")"
read -r x y <<<"$(cell_centre 29)"
from_x=$((origin_x + x)) from_y=$((origin_y + y))
read -r target_x target_y <<<"$(client_position "$target")"
to_x=$((target_x + 240)) to_y=$((target_y + 30))

# As a hand does it: press, move in steps, rest over the field, release.
xdotool mousemove "$from_x" "$from_y" mousedown 1
steps=20
for step in $(seq "$steps"); do
    xdotool mousemove $((from_x + (to_x - from_x) * step / steps)) \
        $((from_y + (to_y - from_y) * step / steps))
    sleep 0.05
done
xdotool mousemove "$to_x" $((to_y + 1))
sleep 0.2
xdotool mouseup 1

tag=$(bbcode_tag "${GIF_FOLDER_URL}jingle.gif")
for _ in $(seq 100); do
    grep -qxF "$tag" "$E2E_TMP/dropped" && break
    sleep 0.1
done
grep -qxF "$tag" "$E2E_TMP/dropped" ||
    fail "the text field holds '$(tail -n 1 "$E2E_TMP/dropped")', expected '$tag'"
# One drop, one insertion of the whole tag.
[ "$(grep -c . "$E2E_TMP/dropped")" -eq 1 ] ||
    fail "the text field changed more than once: $(cat "$E2E_TMP/dropped")"

# Nothing was selected or copied by the drag: no marker on the dragged cell's corner.
read -r x y <<<"$(cell_centre 29)"
[ "$(pixel "$window" $((x - 18)) $((y - 18)))" != "#FF0000" ] || fail "the drag selected the cell"
[ "$(xclip -o -selection clipboard)" = "text from another program" ] ||
    fail "the drag changed the clipboard"

read -r x y <<<"$(cell_centre 0)"
click_at "$window" "$x" "$y"
wait_pixel "$window" 10 10 "#FF0000"
echo "PASS: a dragged cell dropped '$tag' into a GTK text field, selecting and copying nothing"
