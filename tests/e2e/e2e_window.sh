# SPDX-License-Identifier: MIT
# The real program starts, shows its window with its title and client size, and ends when the
# window is closed.
source "$(dirname "$0")/lib.sh"

start_window_manager
start_velquin
window=$(wait_window "Norlap - Velquin")

size=$(client_size "$window")
[ "$size" = "647 302" ] || fail "client size is '$size', expected '647 302'"

# The tick shows the generator's picture drawn at its size, pixel for pixel, not a smaller one
# stretched.
assets=$(dirname "$0")/../../assets
difference=$(difference_from "$window" 504 248 "$assets/icons/tick.png")
awk -v d="$difference" 'BEGIN {exit !(d <= 0.01)}' ||
    fail "the tick differs from its picture by $difference"

close_window "$window"
wait_exit "$VELQUIN_PID"
echo "PASS: window titled, sized, its tick sharp, and closing it ends the program"
