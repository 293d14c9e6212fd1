# SPDX-License-Identifier: MIT
# Shared helpers of the end-to-end tests. Each test runs under its own X server (xvfb-run -a)
# and gets the program's path as $1.
set -euo pipefail

VELQUIN=${1:?path of the velquin binary}
E2E_TMP=$(mktemp -d)
E2E_PIDS=()

cleanup() {
    local pid
    for pid in "${E2E_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$E2E_TMP"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A settings file of whoever runs the tests must not choose the program's GIF folder.
export XDG_CONFIG_HOME=$E2E_TMP/config
# The GIF folders are on loopback: no proxy of the environment may stand in between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

# Serves the bundled GIF folder, or the ForumGif/ folder inside the folder given, on a free
# loopback port, once per test, logging each request to $E2E_TMP/http.log; its address lands in
# GIF_FOLDER_URL.
serve_gif_folder() {
    [ -z "${GIF_FOLDER_URL:-}" ] || return 0
    local assets=${1:-} server port=
    [ -n "$assets" ] || assets=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../assets" && pwd)
    /usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory "$assets" 0 \
        >"$E2E_TMP/http.log" 2>&1 &
    server=$!
    E2E_PIDS+=("$server")
    for _ in $(seq 100); do
        port=$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\) .*/\1/p' "$E2E_TMP/http.log")
        [ -n "$port" ] && break
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$port" ] || fail "the GIF folder server did not start: $(cat "$E2E_TMP/http.log")"
    GIF_FOLDER_URL=http://127.0.0.1:$port/ForumGif/
}

# Serves the bundled GIF folder without one of its files, so that its preview fails with 404.
serve_gif_folder_without() {
    mkdir -p "$E2E_TMP/site"
    cp -r "$(dirname "${BASH_SOURCE[0]}")/../../assets/ForumGif" "$E2E_TMP/site/"
    rm "$E2E_TMP/site/ForumGif/$1"
    serve_gif_folder "$E2E_TMP/site"
}

# Waits up to 10 s for the GIF folder's server to answer a request, such as
# "GET /ForumGif/Cell.gif", with 200; fails with the reason given and the server's log otherwise.
wait_request() {
    local request=$1 reason=$2
    for _ in $(seq 100); do
        grep -q "\"$request HTTP/1.1\" 200" "$E2E_TMP/http.log" && return 0
        sleep 0.1
    done
    fail "$reason: $(cat "$E2E_TMP/http.log")"
}

# Starts the program with exactly these arguments; its process id lands in VELQUIN_PID.
run_velquin() {
    "$VELQUIN" "$@" >"$E2E_TMP/velquin.log" 2>&1 &
    VELQUIN_PID=$!
    E2E_PIDS+=("$VELQUIN_PID")
}

# Starts the program on the test's own GIF folder (serve_gif_folder), with any further
# arguments.
start_velquin() {
    serve_gif_folder
    run_velquin --gif-folder "$GIF_FOLDER_URL" "$@"
}

# Prints the id of the first visible window with exactly this title, waiting up to 20 s.
wait_window() {
    local title=$1 id
    for _ in $(seq 200); do
        id=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n 1 || true)
        if [ -n "$id" ]; then
            echo "$id"
            return 0
        fi
        sleep 0.1
    done
    fail "no window titled '$title' appeared"
}

# Prints "width height" of a window's client area.
client_size() {
    xwininfo -id "$1" | awk '/^  Width:/ {w=$2} /^  Height:/ {h=$2} END {print w, h}'
}

# Prints "x y" of a window's client area on the screen.
client_position() {
    xwininfo -id "$1" | awk '/Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4} END {print x, y}'
}

# Starts a window manager, so windows get frames and close boxes as on a desktop.
start_window_manager() {
    openbox --sm-disable >"$E2E_TMP/openbox.log" 2>&1 &
    E2E_PIDS+=("$!")
    for _ in $(seq 100); do
        wmctrl -m >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "the window manager did not start"
}

# Asks a window to close, as its close box does.
close_window() {
    wmctrl -i -c "$1"
}

# Waits up to 10 s for a process to end.
wait_exit() {
    for _ in $(seq 100); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    fail "process $1 still runs"
}

# Clicks at a point of a window's client area.
click_at() {
    local window=$1 x=$2 y=$3 origin
    origin=$(client_position "$window")
    xdotool mousemove $((${origin% *} + x)) $((${origin#* } + y)) click 1
}

# Prints the colour of a pixel of a window's client area as #RRGGBB.
pixel() {
    local window=$1 x=$2 y=$3 origin
    origin=$(client_position "$window")
    import -window root -crop "1x1+$((${origin% *} + x))+$((${origin#* } + y))" -depth 8 txt:- \
        | awk 'NR == 2 {print $3}' | cut -c1-7
}

# Waits up to 10 s for a pixel of a window to take a colour.
wait_pixel() {
    local window=$1 x=$2 y=$3 colour=$4 seen
    for _ in $(seq 100); do
        seen=$(pixel "$window" "$x" "$y")
        [ "$seen" = "$colour" ] && return 0
        sleep 0.1
    done
    fail "pixel ($x, $y) is $seen, expected $colour"
}

# Prints how far (normalised RMSE, 0 to 1) the piece of a window's client area at (x, y), in
# screen pixels, is from a picture (an ImageMagick file name, "file.gif[0]" for a GIF's first
# frame) flattened on the window's blue; the piece has the picture's size.
difference_from() {
    local window=$1 x=$2 y=$3 picture=$4 origin size
    origin=$(client_position "$window")
    size=$(identify -format '%wx%h' "$picture")
    import -window root -crop "${size}+$((${origin% *} + x))+$((${origin#* } + y))" +repage \
        "$E2E_TMP/piece.png"
    convert "$picture" -background '#0000FF' -flatten "$E2E_TMP/reference.png"
    # compare exits with 1 when the pictures differ at all.
    { compare -metric RMSE "$E2E_TMP/piece.png" "$E2E_TMP/reference.png" null: 2>&1 || true; } |
        sed 's/.*(\(.*\))/\1/'
}

# bbcode_tag, the copied tag of a GIF's address.
# shellcheck source=tests/support/bbcode.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/bbcode.sh"

# The grid's geometry in pixels of the client area and cell_centre, as the build wrote them
# beside the program.
GRID_FILE=$(dirname "$VELQUIN")/grid.sh
[ -f "$GRID_FILE" ] || fail "$GRID_FILE is missing: the build writes it beside the program"
# shellcheck source=/dev/null
source "$GRID_FILE"
