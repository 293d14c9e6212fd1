# SPDX-License-Identifier: MIT
# The help button opens the modal help window centred on the picker's outer frame; the picker
# takes no clicks meanwhile; the exit button and the close box close it; the next opening follows
# the picker to where it was moved.
source "$(dirname "$0")/lib.sh"

# The title "Velquin - Come Funziona ?" as the pattern that xdotool matches titles with.
HELP_PATTERN="Velquin - Come Funziona \\?"

# Prints "left right top bottom" of the frame the window manager put around a window.
frame_extents() {
    local extents
    for _ in $(seq 100); do
        extents=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ',')
        if [ -n "$extents" ]; then
            echo "$extents"
            return 0
        fi
        sleep 0.1
    done
    fail "window $1 got no frame"
}

# Prints "x y width height" of a window with its frame.
outer_geometry() {
    local l r t b x y w h
    read -r l r t b < <(frame_extents "$1")
    read -r x y < <(client_position "$1")
    read -r w h < <(client_size "$1")
    echo $((x - l)) $((y - t)) $((w + l + r)) $((h + t + b))
}

# Prints the outer "x y" that centres a window of outer size $5 x $6 on the outer geometry
# "$1 $2 $3 $4": the halves in twips, then the nearest whole pixel.
centred_position() {
    awk -v L="$1" -v T="$2" -v W="$3" -v H="$4" -v w="$5" -v h="$6" 'BEGIN {
        left = (W * 15 / 2.0 - w * 15 / 2.0 + L * 15) / 15
        top = (H * 15 / 2.0 - h * 15 / 2.0 + T * 15) / 15
        printf "%d %d\n", int(left + 0.5), int(top + 0.5)
    }'
}

# Checks that the window asks for a frame that neither resizes, minimises nor maximises.
check_fixed_frame() {
    local flags functions decorations _
    read -r flags functions decorations _ < <(xprop -id "$1" _MOTIF_WM_HINTS \
        | sed -n 's/.*= //p' | tr -d ',')
    [ $((flags & 3)) -eq 3 ] || fail "the help window leaves its frame to the window manager"
    # Functions: resize 0x2, minimise 0x8, maximise 0x10; close 0x20 stays.
    [ $((functions & 0x18)) -eq 0 ] || fail "the help window can be minimised or maximised"
    [ $((functions & 0x20)) -ne 0 ] || fail "the help window cannot be closed"
    # Decorations: resize handles 0x4 aside, minimise 0x20 and maximise 0x40 buttons.
    [ $((decorations & 0x60)) -eq 0 ] || fail "the help window shows minimise or maximise buttons"
    xprop -id "$1" WM_NORMAL_HINTS | grep -q "program specified maximum size: 312 by 239" \
        || fail "the help window can be resized"
}

# Clicks the help button, checks the help window and prints its id.
open_help() {
    local picker=$1 help size picker_outer help_outer expected actual
    # The help button: twips 8880, 3720, 735 x 735 of the picker's client area.
    click_at "$picker" 616 272
    help=$(wait_window "$HELP_PATTERN")
    size=$(client_size "$help")
    [ "$size" = "312 239" ] || fail "help client size is '$size', expected '312 239'"
    check_fixed_frame "$help"

    picker_outer=$(outer_geometry "$picker")
    for _ in $(seq 50); do
        help_outer=$(outer_geometry "$help")
        # shellcheck disable=SC2086
        expected=$(centred_position $picker_outer ${help_outer#* * })
        actual=${help_outer% * *}
        [ "$actual" = "$expected" ] && break
        sleep 0.1
    done
    [ "$actual" = "$expected" ] \
        || fail "help window at '$actual', expected '$expected' (picker '$picker_outer', help '$help_outer')"
    echo "help window at $actual on picker $picker_outer" >&2
    echo "$help"
}

wait_closed() {
    for _ in $(seq 100); do
        xdotool search --onlyvisible --name "^${HELP_PATTERN}\$" >/dev/null 2>&1 || return 0
        sleep 0.1
    done
    fail "the help window is still open"
}

start_window_manager
start_velquin
picker=$(wait_window "Norlap - Velquin")

help=$(open_help "$picker")
# Blue, with the two light rules across it.
wait_pixel "$help" 300 150 "#0000FF"
wait_pixel "$help" 150 80 "#C0C0FF"
wait_pixel "$help" 150 208 "#C0C0FF"

# While the help window is open a click on a cell selects nothing.
read -r x y <<<"$(cell_centre 0)"
click_at "$picker" "$x" "$y"
# The exit button: twips 120, 3240, 4455 x 255 of the help window's client area.
click_at "$help" 156 224
wait_closed
kill -0 "$VELQUIN_PID" || fail "the program ended with the help window"
# The cell click came before the exit click, so it would have been handled by now.
[ "$(pixel "$picker" 10 10)" != "#FF0000" ] || fail "a cell was selected while the help was open"
click_at "$picker" "$x" "$y"
wait_pixel "$picker" 10 10 "#FF0000"

before=$(client_position "$picker")
xdotool windowmove "$picker" 260 340
for _ in $(seq 50); do
    [ "$(client_position "$picker")" != "$before" ] && break
    sleep 0.1
done
[ "$(client_position "$picker")" != "$before" ] || fail "the picker did not move"

help=$(open_help "$picker")
close_window "$help"
wait_closed
kill -0 "$VELQUIN_PID" || fail "the program ended with the help window"

close_window "$picker"
wait_exit "$VELQUIN_PID"
echo "PASS: help window opens modal and centred on the picker, closes, and follows the moved picker"
