# shellcheck shell=bash disable=SC2154
# SPDX-License-Identifier: MIT
# The rows over loopback: Velquin and the bare reference window taking turns (start-up, memory,
# idle processor, clicks, the hostile and the large GIFs), then one long run of selections.
# Sourced by bench/run.sh.

# The default build fetches the GIFs from http://127.0.0.1:8642/ForumGif/.
gif_folder=http://127.0.0.1:8642/ForumGif/
# shellcheck source=tests/support/bbcode.sh
source "$root/tests/support/bbcode.sh"
tag=$(bbcode_tag "${gif_folder}Cell.gif")
# The cell clicked in each run (7, "Cell"), the two cells the long run alternates between, the
# hostile, large and long GIFs' cells, and cell 2 with the top edge of its marker, which keeps
# its own size.
read -r cell_x cell_y <<<"$(cell_centre 7)"
read -ra soak_cells <<<"$(cell_centre 7) $(cell_centre 8)"
read -ra hostile_cell <<<"$(cell_centre 0)"
read -ra large_cell <<<"$(cell_centre 1)"
read -ra long_cell <<<"$(cell_centre 6)"
read -ra next_cell <<<"$(cell_centre 2)"
next_marker=($((next_cell[0] - GRID_CELL / 2)) $((next_cell[1] - GRID_CELL / 2)) 41 5)

# Serves the site made by make_site at the build's GIF folder.
serve_loopback() {
    busybox httpd -f -v -p 127.0.0.1:8642 -h "$tmp/www" >"$tmp/httpd.log" 2>&1 &
    children+=("$!")
    for _ in $(seq 50); do
        busybox wget -q -O /dev/null "${gif_folder}Cell.gif" 2>/dev/null && break
        kill -0 "${children[-1]}" 2>/dev/null || die "cannot serve the GIF folder on 127.0.0.1:8642"
        sleep 0.1
    done
}

run_velquin() {
    launch "$velquin" velquin
    sleep "$settle"
    record peak velquin "$(status_kb "$pid" VmHWM)"
    record_fetcher_memory
    measure_idle "$pid" idle_none velquin

    measure_click preview click-preview "$window" "$cell_x" "$cell_y" "${pane[@]}"
    pointer_away
    sleep "$settle"
    measure_idle "$pid" idle_preview velquin

    measure_click clipboard click-clipboard "$window" "$tick_x" "$tick_y" "$tag"
    if [ "$(xclip -o -selection clipboard 2>/dev/null || true)" != "$tag" ]; then
        note "xclip did not read the tag after the click on the tick"
    fi

    # The hostile GIF, and while it is being dealt with a click on another cell.
    local resident
    resident=$(status_kb "$pid" VmRSS)
    xdotool mousemove --window "$window" "${hostile_cell[@]}" click 1
    sleep 0.2
    measure_click hostile_marker click-marker "$window" "${next_cell[@]}" "${next_marker[@]}"
    pointer_away
    sleep "$settle"
    record hostile_rss velquin $(($(status_kb "$pid" VmRSS) - resident))

    xdotool mousemove --window "$window" "${large_cell[@]}" click 1
    pointer_away
    sleep "$settle"
    measure_idle "$pid" idle_large velquin

    # Its 200 frames come one by one from the fetcher: the figures are those of playing.
    resident=$(status_kb "$pid" VmRSS)
    xdotool mousemove --window "$window" "${long_cell[@]}" click 1
    pointer_away
    sleep "$settle"
    wait_quiet 20
    record long_rss velquin $(($(status_kb "$pid" VmRSS) - resident))
    measure_idle "$pid" idle_long velquin
    record long_peak velquin "$(status_kb "$pid" VmHWM)"
    local fetcher
    fetcher=$(fetcher_of "$pid")
    [ -z "$fetcher" ] || record long_fetcher_peak velquin "$(status_kb "$fetcher" VmHWM)"
    close_and_wait velquin
}

# The 200-frame GIF in a pane that was white, at a fresh start: the click to its first frame,
# and how soon the next one follows.
run_moves() {
    local out rc=0
    launch "$velquin" velquin
    sleep "$settle"
    out=$("$probe" click-moves "$window" "${long_cell[@]}" "${pane[@]}") || rc=$?
    case $rc in
    0)
        record long_first velquin "${out% *}"
        record long_moves velquin "${out#* }"
        ;;
    3) record long_moves velquin timeout ;;
    *) note "long_moves: the pane was not white before the click, or the probe failed ($rc)" ;;
    esac
    close_and_wait velquin
}

# The same program beside a fetcher built without its sandbox, in a folder of their own (the
# program starts the fetcher beside it).
run_unconfined() {
    [ -n "$unconfined" ] || return 0
    if [ ! -x "$tmp/unconfined/velquin-fetch" ]; then
        mkdir -p "$tmp/unconfined"
        cp "$velquin" "$tmp/unconfined/velquin"
        cp "$unconfined" "$tmp/unconfined/velquin-fetch"
    fi
    measure_fetcher_start "$(dirname "$velquin")/velquin-fetch" velquin
    measure_fetcher_start "$tmp/unconfined/velquin-fetch" velquin-unconfined
    launch "$tmp/unconfined/velquin" velquin-unconfined
    sleep "$settle"
    record_fetcher_memory velquin-unconfined
    close_and_wait velquin-unconfined
}

run_reference() {
    launch "$reference" reference
    sleep "$settle"
    record peak reference "$(status_kb "$pid" VmHWM)"
    record peak_with_fetcher reference "$(status_kb "$pid" VmHWM)"
    measure_idle "$pid" idle_none reference
    close_and_wait reference
}

# Selects count cells, alternating between two, in one xdotool invocation.
select_cells() {
    local count=$1 origin_x origin_y commands=() i
    read -r origin_x origin_y < <(xwininfo -id "$window" |
        awk '/Absolute upper-left X:/ {x = $4} /Absolute upper-left Y:/ {y = $4} END {print x, y}')
    for ((i = 0; i < count; ++i)); do
        commands+=(mousemove $((origin_x + soak_cells[2 * (i % 2)]))
            $((origin_y + soak_cells[2 * (i % 2) + 1])) click --delay 1 1)
    done
    xdotool "${commands[@]}" mousemove "${screen_corner[@]}"
}

# GIFs the loopback server has answered so far.
served_count() {
    grep -c 'response:200' "$tmp/httpd.log" || true
}

run_selections() {
    local start served
    launch "$velquin" velquin
    sleep "$settle"
    select_cells 10
    wait_quiet
    record rss_10 velquin "$(status_kb "$pid" VmRSS)"
    start=$EPOCHREALTIME
    served=$(served_count)
    select_cells $((selections - 10))
    wait_quiet
    record rss_n velquin "$(status_kb "$pid" VmRSS)"
    record served velquin $(($(served_count) - served))
    # Thousands of downloads cancelled by the next selection leave the fetcher idle.
    local fetcher
    fetcher=$(fetcher_of "$pid")
    if [ -n "$fetcher" ]; then
        measure_idle "$fetcher" fetcher_idle velquin
    else
        note "velquin had no fetcher after the selections"
    fi
    record selection_rate velquin "$(awk -v n=$((selections - 10)) -v s="$start" -v e="$EPOCHREALTIME" \
        'BEGIN {printf "%.0f", n / (e - s)}')"
    close_and_wait velquin
}

# Start-up alone, many times: the two programs in turns, each closed a moment after its first
# frame, when Velquin's fetcher has started too.
run_startup_pairs() {
    local pair
    ((startup_pairs > 0)) || return 0
    echo "bench: $startup_pairs start-up pairs after $warmups warm-up" >&2
    for ((pair = 0; pair < warmups + startup_pairs; ++pair)); do
        recording=$((pair >= warmups ? 1 : 0))
        if ((pair % 2 == 0)); then
            start_and_close "$velquin" velquin
            start_and_close "$reference" reference
        else
            start_and_close "$reference" reference
            start_and_close "$velquin" velquin
        fi
    done
    recording=1
}

start_and_close() {
    launch "$1" "$2"
    sleep 0.5
    close_and_wait "$2"
}

run_local_rows() {
    local run
    [ -n "$unconfined" ] || note "no fetcher without its sandbox (--unconfined): its rows are empty"
    echo "bench: $runs runs after $warmups warm-up, idle windows of $idle s," \
        "$selections selections" >&2
    for ((run = 0; run < warmups + runs; ++run)); do
        recording=$((run >= warmups ? 1 : 0))
        # The two programs take turns going first, so a drift in the machine's load hits both.
        if ((run % 2 == 0)); then
            run_velquin
            run_reference
        else
            run_reference
            run_velquin
        fi
        run_unconfined
        run_moves
        echo "bench: run $((run + 1)) of $((warmups + runs)) done" >&2
    done
    recording=1
    run_selections
}
