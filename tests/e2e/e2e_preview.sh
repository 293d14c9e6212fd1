# SPDX-License-Identifier: MIT
# Selecting a cell loads its GIF from the web folder into the preview pane: the real program with
# the folder given on its command line, served on loopback by a server that logs each request.
source "$(dirname "$0")/lib.sh"

start_window_manager
start_velquin
window=$(wait_window "Norlap - Velquin")

# The pane's client rectangle.
pane_x=504 pane_y=56 pane_w=137 pane_h=121

# Prints the number of distinct colours in a rectangle of the window's client area.
colours_in() {
    local x=$1 y=$2 w=$3 h=$4 origin
    origin=$(client_position "$window")
    import -window root -crop "${w}x${h}+$((${origin% *} + x))+$((${origin#* } + y))" \
        "$E2E_TMP/crop.png"
    convert "$E2E_TMP/crop.png" -format '%k' info:
}

[ "$(colours_in $pane_x $pane_y $pane_w $pane_h)" = 1 ] || fail "the pane is not blank before a selection"
[ "$(pixel "$window" $((pane_x + 5)) $((pane_y + 5)))" = "#FFFFFF" ] || fail "the pane is not white"

# Once the window is up, the program readies a connection to the folder's server by itself,
# with a request that brings no picture.
wait_request "HEAD /ForumGif/Angel.gif" "no connection was readied at start-up"
grep -q '"GET ' "$E2E_TMP/http.log" && fail "a picture was downloaded before any selection"

read -r x y <<<"$(cell_centre 7)"
click_at "$window" "$x" "$y"

wait_request "GET /ForumGif/Cell.gif" "the server saw no request for Cell.gif"

# The red marker, 5 px wide and 41 x 41, frames cell 7 (left 344, top 8).
wait_pixel "$window" 346 10 "#FF0000"
for point in "364 10" "382 28" "364 46" "346 28" "384 48"; do
    read -r px py <<<"$point"
    [ "$(pixel "$window" "$px" "$py")" = "#FF0000" ] || fail "marker pixel ($px, $py) is not red"
done
[ "$(pixel "$window" 10 10)" != "#FF0000" ] || fail "the marker also shows at cell 0"

# The picture shows on the white page, and it moves.
for _ in $(seq 100); do
    [ "$(colours_in $pane_x $pane_y $pane_w $pane_h)" -gt 1 ] && break
    sleep 0.1
done
[ "$(colours_in $pane_x $pane_y $pane_w $pane_h)" -gt 1 ] || fail "the pane stays all white"
[ "$(pixel "$window" $((pane_x + 5)) $((pane_y + 5)))" = "#FFFFFF" ] \
    || fail "the page around the picture is not white"
first=$(colours_in $pane_x $pane_y $pane_w $pane_h >/dev/null; md5sum <"$E2E_TMP/crop.png")
for _ in $(seq 50); do
    now=$(colours_in $pane_x $pane_y $pane_w $pane_h >/dev/null; md5sum <"$E2E_TMP/crop.png")
    [ "$now" != "$first" ] && break
    sleep 0.1
done
[ "$now" != "$first" ] || fail "the picture in the pane does not animate"

kill -0 "$VELQUIN_PID" || fail "the program ended"
close_window "$window"
wait_exit "$VELQUIN_PID"
echo "PASS: a connection was readied at start-up, cell 7 requested Cell.gif, the marker frames it and the pane animates the picture"
