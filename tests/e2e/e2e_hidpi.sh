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
echo "PASS: at scale 2 the window is 1294 x 604 with the marker in its place"
