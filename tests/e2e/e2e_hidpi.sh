# SPDX-License-Identifier: MIT
# At twice the scale the window keeps its layout in device-independent pixels: its client area
# is twice as wide and high on the screen, and the controls sit at twice their places.
source "$(dirname "$0")/lib.sh"

export QT_SCALE_FACTOR=2
start_window_manager
start_velquin
window=$(wait_window "Norlap - Velquin")

size=$(client_size "$window")
[ "$size" = "1294 604" ] || fail "client size is '$size', expected '1294 604'"

# Selecting the first cell draws the red marker at the cell's corner, twice as far from the
# window's corner as at scale 1.
read -r x y <<<"$(cell_centre 0)"
click_at "$window" $((2 * x)) $((2 * y))
wait_pixel "$window" 20 20 "#FF0000"
# The tick and the question mark are drawn from their 2x pictures, not blown up from the 1x
# ones: on screen each looks closer to its 2x picture than to its 1x picture at the same size.
icons=$(dirname "$0")/../../assets/icons
read -r left top <<<"$(client_position "$window")"
# Prints how far (normalised RMSE) a grabbed picture is from an icon flattened on the blue.
distance() {
    convert "$icons/$2" -background '#0000FF' -flatten -filter Triangle -resize '98x98!' \
        "$E2E_TMP/reference.png"
    # compare exits with 1 when the pictures differ at all, which they do after resizing.
    { compare -metric RMSE "$1" "$E2E_TMP/reference.png" null: 2>&1 || true; } |
        sed 's/.*(\(.*\))/\1/'
}
for control in "tick 504 248" "help 592 248"; do
    read -r name x y <<<"$control"
    import -window root -crop "98x98+$((left + 2 * x))+$((top + 2 * y))" +repage \
        "$E2E_TMP/$name.png"
    sharp=$(distance "$E2E_TMP/$name.png" "$name@2x.png")
    blurred=$(distance "$E2E_TMP/$name.png" "$name.png")
    awk -v s="$sharp" -v b="$blurred" 'BEGIN {exit !(s < b / 4)}' ||
        fail "$name is drawn from its 1x picture (distance to 2x $sharp, to 1x $blurred)"
done
# A cell shows the generator's picture for dense screens pixel for pixel (the pointer rests on
# the first cell, so the second one shows its first frame).
read -r x y <<<"$(cell_centre 1)"
difference=$(difference_from "$window" $((2 * (x - 20))) $((2 * (y - 20))) \
    "$(dirname "$0")/../../assets/dense/ForumGif/Bad@2x.gif[0]")
awk -v d="$difference" 'BEGIN {exit !(d <= 0.01)}' ||
    fail "the second cell differs from its picture for dense screens by $difference"
echo "PASS: at scale 2 the window is 1294 x 604, the marker in its place, the icons and cells sharp"
