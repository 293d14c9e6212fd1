# SPDX-License-Identifier: MIT
# The picker without a mouse: keys select by arrows and by typing a caption, copy with Return,
# keypad Enter and Ctrl+C, move the focus with Tab, and open and close the help window.
source "$(dirname "$0")/lib.sh"

clipboard() {
    xclip -o -selection clipboard 2>/dev/null
    echo .
}

# Waits up to 10 s for the clipboard to hold a tag, exactly.
wait_clipboard() {
    for _ in $(seq 100); do
        [ "$(clipboard)" = "$1." ] && return 0
        sleep 0.1
    done
    fail "clipboard holds '$(clipboard)', expected '$1'"
}

# The top-left pixel of the red marker on cell i.
marker_corner() {
    echo $((8 + ($1 % 10) * 48 + 2)) $((8 + ($1 / 10) * 48 + 2))
}

wait_marker() {
    local x y
    read -r x y <<<"$(marker_corner "$1")"
    wait_pixel "$window" "$x" "$y" "#FF0000"
}

tag() {
    bbcode_tag "${GIF_FOLDER_URL}$1.gif"
}

start_window_manager
printf 'text from another program' | xclip -selection clipboard
start_velquin
window=$(wait_window "Norlap - Velquin")
for _ in $(seq 100); do
    [ "$(xdotool getwindowfocus)" = "$window" ] && break
    sleep 0.1
done
[ "$(xdotool getwindowfocus)" = "$window" ] || fail "the picker did not get the keyboard"

# Nothing to copy before a selection. The arrow after it is handled after it, so once the marker
# shows on cell 0, Return has been handled too.
xdotool key Return
xdotool key Right
wait_marker 0
[ "$(clipboard)" = "text from another program." ] || fail "Return copied before a selection"
xdotool key Return
wait_clipboard "$(tag Angel)"

# Typing "ba" finds "Bacio"; Ctrl+C copies it.
xdotool type --delay 50 ba
wait_marker 31
xdotool key ctrl+c
wait_clipboard "$(tag Kiss)"

# Down a row, then to the last cell; keypad Enter copies.
xdotool key Down
wait_marker 41
xdotool key End
wait_marker 50
xdotool key KP_Enter
wait_clipboard "$(tag Yes)"
# Home and Space.
xdotool key Home
wait_marker 0
xdotool key space
wait_clipboard "$(tag Angel)"

# The arrows took the focus into the grid; Tab moves it to the preview pane, whose cue shows as a
# white outline just outside it (the pane's client rectangle starts at 504, 56).
wait_pixel "$window" 501 53 "#0000FF"
xdotool key Tab
wait_pixel "$window" 501 53 "#FFFFFF"

# F1 opens the help window; its button has the focus, and Space closes the window.
xdotool key F1
help=$(wait_window "Velquin - Come Funziona \\?")
xdotool key space
for _ in $(seq 100); do
    xdotool search --onlyvisible --name "^Velquin - Come Funziona \\?\$" >/dev/null 2>&1 || break
    sleep 0.1
done
xdotool search --onlyvisible --name "^Velquin - Come Funziona \\?\$" >/dev/null 2>&1 \
    && fail "Space on its button left the help window $help open"
kill -0 "$VELQUIN_PID" || fail "the program ended with the help window"

# Escape closes it too.
xdotool key F1
help=$(wait_window "Velquin - Come Funziona \\?")
xdotool key Escape
for _ in $(seq 100); do
    xdotool search --onlyvisible --name "^Velquin - Come Funziona \\?\$" >/dev/null 2>&1 || break
    sleep 0.1
done
xdotool search --onlyvisible --name "^Velquin - Come Funziona \\?\$" >/dev/null 2>&1 \
    && fail "Escape left the help window $help open"

# The picker has the keyboard again.
xdotool key Right
wait_marker 1
xdotool key Return
wait_clipboard "$(tag Bad)"
echo "PASS: arrows, Home, End and typing select; Return, keypad Enter, Space and Ctrl+C copy; Tab shows the focus; F1 opens the help, Space and Escape close it"
