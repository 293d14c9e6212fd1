# SPDX-License-Identifier: MIT
# The program on Qt's Wayland platform under Weston. First on a headless Weston: the window maps
# with its title, its desktop entry's app id and its client size. Then on a Weston nested in
# this X server, which turns X pointer events into Wayland ones: a selection and a click on the
# tick put the tag on the Wayland clipboard, read back by another client (wl-paste).
source "$(dirname "$0")/lib.sh"

export XDG_RUNTIME_DIR=$E2E_TMP/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=wayland

# Starts Weston with the given options on socket $1 and waits for the socket.
start_weston() {
    local socket=$1
    shift
    weston --socket="$socket" --idle-time=0 --log="$E2E_TMP/$socket.log" "$@" &
    E2E_PIDS+=("$!")
    for _ in $(seq 100); do
        [ -S "$XDG_RUNTIME_DIR/$socket" ] && return 0
        sleep 0.1
    done
    fail "weston did not open its socket: $(cat "$E2E_TMP/$socket.log")"
}

# Starts the program on a Wayland socket, its protocol log in $E2E_TMP/<socket>.wayland.
start_velquin_on() {
    local socket=$1
    serve_gif_folder
    # Without server-side decorations Qt would draw its own frame into the same buffer; a desktop
    # that decorates the window gets exactly the client area.
    WAYLAND_DISPLAY=$socket QT_WAYLAND_DISABLE_WINDOWDECORATION=1 WAYLAND_DEBUG=1 \
        "$VELQUIN" --gif-folder "$GIF_FOLDER_URL" 2>"$E2E_TMP/$socket.wayland" &
    VELQUIN_PID=$!
    E2E_PIDS+=("$VELQUIN_PID")
}

# Waits up to 20 s for the protocol log of a socket to show a line matching the pattern.
wait_protocol() {
    local socket=$1 pattern=$2
    for _ in $(seq 200); do
        grep -Eq "$pattern" "$E2E_TMP/$socket.wayland" && return 0
        kill -0 "$VELQUIN_PID" 2>/dev/null || break
        sleep 0.1
    done
    fail "no '$pattern' in the Wayland log of the program"
}

start_weston headless --backend=headless-backend.so
start_velquin_on headless
wait_protocol headless 'xdg_toplevel@[0-9]+\.set_title\("Norlap - Velquin"\)'
wait_protocol headless 'xdg_toplevel@[0-9]+\.set_app_id\("org\.norlap\.Velquin"\)'
# Mapped: a buffer of the client size is attached to the surface after the first configure.
wait_protocol headless 'create_buffer\(new id wl_buffer@[0-9]+, [0-9]+, 647, 302,'
wait_protocol headless 'ack_configure'
wait_protocol headless 'wl_surface@[0-9]+\.attach\(wl_buffer@'
kill "$VELQUIN_PID"
wait_exit "$VELQUIN_PID"

# A kiosk shell shows the window at the output's top-left corner, the output being exactly
# the window's size, so client coordinates are output coordinates.
start_weston nested --backend=x11-backend.so --use-pixman --width=647 --height=302 \
    --shell=kiosk-shell.so
output=
for _ in $(seq 100); do
    output=$(xwininfo -name "Weston Compositor - screen0" 2>/dev/null |
        awk '/Window id:/ {print $4}' || true)
    [ -n "$output" ] && break
    sleep 0.1
done
[ -n "$output" ] || fail "the nested Weston shows no output window"
start_velquin_on nested
wait_protocol nested 'wl_surface@[0-9]+\.attach\(wl_buffer@'

read -r x y <<<"$(cell_centre 0)"
click_at "$output" "$x" "$y"
wait_pixel "$output" 10 10 "#FF0000"
click_at "$output" 528 272

tag=$(bbcode_tag "${GIF_FOLDER_URL}Angel.gif")
export WAYLAND_DISPLAY=nested
seen=
for _ in $(seq 100); do
    seen=$(timeout 5 wl-paste --no-newline 2>/dev/null || true)
    [ "$seen" = "$tag" ] && break
    sleep 0.1
done
[ "$seen" = "$tag" ] || fail "the Wayland clipboard holds '$seen', expected '$tag'"
types=$(timeout 5 wl-paste --list-types)
while read -r type; do
    case "$type" in
    text/plain | "text/plain;charset=utf-8" | UTF8_STRING | STRING | TEXT) ;;
    *) fail "the clipboard offers '$type', a format other than text" ;;
    esac
done <<<"$types"

# A cell dragged with the mouse starts a Wayland drag from a data source that offers text only.
read -r x y <<<"$(cell_centre 1)"
read -r origin_x origin_y <<<"$(client_position "$output")"
xdotool mousemove $((origin_x + x)) $((origin_y + y)) mousedown 1
for step in $(seq 10); do
    xdotool mousemove $((origin_x + x + 20 * step)) $((origin_y + y + 10 * step))
    sleep 0.05
done
xdotool mouseup 1
wait_protocol nested 'wl_data_device@[0-9]+\.start_drag\(wl_data_source@'
source_id=$(grep -Eo 'wl_data_device@[0-9]+\.start_drag\(wl_data_source@[0-9]+' \
    "$E2E_TMP/nested.wayland" | tail -n 1 | sed 's/.*@//')
offers=$(grep -Eo "wl_data_source@${source_id}\.offer\(\"[^\"]*\"\)" "$E2E_TMP/nested.wayland" |
    sed 's/.*offer("\(.*\)")/\1/' | sort -u)
[ -n "$offers" ] || fail "the drag's data source offers nothing"
while read -r type; do
    case "$type" in
    text/plain | "text/plain;charset=utf-8") ;;
    *) fail "the drag offers '$type', a format other than text" ;;
    esac
done <<<"$offers"
echo "PASS: on Wayland the window maps with its title, app id and size, the copy reaches the" \
    "clipboard and a dragged cell offers text"
