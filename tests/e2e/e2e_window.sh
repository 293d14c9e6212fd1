# SPDX-License-Identifier: MIT
# The real program starts, shows its window with its title and client size, and ends when the
# window is closed.
source "$(dirname "$0")/lib.sh"

start_window_manager
start_velquin
window=$(wait_window "Norlap - Velquin")

size=$(client_size "$window")
[ "$size" = "647 302" ] || fail "client size is '$size', expected '647 302'"

close_window "$window"
wait_exit "$VELQUIN_PID"
echo "PASS: window titled, sized, and closing it ends the program"
