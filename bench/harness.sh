# shellcheck shell=bash disable=SC2154
# SPDX-License-Identifier: MIT
# What the rows of bench/run.sh measure with: the GIF folder they serve, the grid's places, and
# launching a program, clicking it through the probe, reading its processor time and memory, and
# recording the figures. Sourced by bench/run.sh once the programs are known.

# The grid's geometry in pixels of the client area and cell_centre, from the build, beside the
# program.
grid=$(dirname "$velquin")/grid.sh
[ -f "$grid" ] || die "$grid is missing: the build writes it beside the program"
# shellcheck source=/dev/null
source "$grid"

hz=$(getconf CLK_TCK)
screen_corner=(1279 1023)
# Client-area places in pixels of the preview pane and the tick.
pane=(504 56 137 121)
tick_x=528 tick_y=272

# The folder served is the bundled one, but for cell 0 (Angel), a hostile GIF, cell 1 (Bad), a
# large animation, cell 6 (Book), a long large animation, and for the far-network rows cell 9
# (Clean), a grey square.
make_site() {
    [ -f "$root/assets/ForumGif/Cell.gif" ] || die "assets/ForumGif/Cell.gif is missing"
    mkdir -p "$tmp/www"
    cp -r "$root/assets/ForumGif" "$tmp/www/"
    "$gifs" "$tmp" || die "cannot write the benchmark's GIFs"
    mv "$tmp/lzw-bomb.gif" "$tmp/www/ForumGif/Angel.gif"
    mv "$tmp/large-animation.gif" "$tmp/www/ForumGif/Bad.gif"
    mv "$tmp/long-animation.gif" "$tmp/www/ForumGif/Book.gif"
    mv "$tmp/grey.gif" "$tmp/www/ForumGif/Clean.gif"
}

# Figures are recorded as "metric program value" lines in results, only while recording is 1;
# notes are printed under the table.
start_records() {
    results=$tmp/results
    notes=$tmp/notes
    : >"$results"
    : >"$notes"
    recording=0
}

record() {
    [ "$recording" = 1 ] && echo "$1 $2 $3" >>"$results"
    return 0
}

note() {
    grep -qxF "$*" "$notes" || echo "$*" >>"$notes"
}

# User plus system time of a process, in clock ticks.
ticks() {
    local stat
    stat=$(<"/proc/$1/stat")
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    echo $((${12} + ${13}))
}

status_kb() {
    awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"
}

pointer_away() {
    xdotool mousemove "${screen_corner[@]}"
}

# CPU of the process and of the X server over the idle window, in per cent of one core.
measure_idle() {
    local pid=$1 metric=$2 program=$3 start end cpu0 cpu1 x0 x1
    start=$EPOCHREALTIME
    cpu0=$(ticks "$pid")
    x0=$(ticks "$xserver")
    sleep "$idle"
    cpu1=$(ticks "$pid")
    x1=$(ticks "$xserver")
    end=$EPOCHREALTIME
    record "$metric" "$program" "$(awk -v c=$((cpu1 - cpu0)) -v hz="$hz" -v s="$start" -v e="$end" \
        'BEGIN {printf "%.2f", 100 * c / hz / (e - s)}')"
    record "x_$metric" "$program" "$(awk -v c=$((x1 - x0)) -v hz="$hz" -v s="$start" -v e="$end" \
        'BEGIN {printf "%.2f", 100 * c / hz / (e - s)}')"
}

# Starts a program, with any further arguments, and waits for its first painted frame; sets pid
# and window.
launch() {
    local program=$1 name=$2 start out shown cpu
    shift 2
    pointer_away
    start=$EPOCHREALTIME
    "$program" "$@" >>"$tmp/$name.log" 2>&1 &
    pid=$!
    children+=("$pid")
    out=$("$probe" first-frame "$pid" "$start") || die "$name showed no window; its output: $(tail -n 5 "$tmp/$name.log")"
    read -r window shown cpu <<<"$out"
    record startup "$name" "$shown"
    record startup_cpu "$name" "$cpu"
}

# Asks the window to close and waits for the process to end.
close_and_wait() {
    local name=$1 start
    start=$EPOCHREALTIME
    "$probe" close "$window" || die "cannot ask $name's window to close"
    for _ in $(seq 2000); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.005
    done
    if kill -0 "$pid" 2>/dev/null; then
        note "$name did not end within 10 s of its window being closed; it was killed"
        kill "$pid"
    else
        record close "$name" "$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN {printf "%.1f", 1000 * (e - s)}')"
    fi
    wait "$pid" 2>/dev/null || true
}

# Runs the probe for a click and records its time; a missing change is recorded as a timeout.
measure_click() {
    local metric=$1 out rc=0
    shift
    out=$("$probe" "$@") || rc=$?
    case $rc in
    0) record "$metric" velquin "$out" ;;
    3) record "$metric" velquin timeout ;;
    4) note "$metric: the window was not in its usual state before the click; run skipped" ;;
    *) die "the probe failed ($rc) measuring $metric" ;;
    esac
}

# The downloads run in velquin-fetch, which the program starts once its window shows: its
# resident memory, its proportional share (the libraries it maps are shared with the program and
# others), and the program's peak with the fetcher's resident memory added.
record_fetcher_memory() {
    local fetcher program=${1:-velquin}
    fetcher=$(fetcher_of "$pid")
    if [ -z "$fetcher" ]; then
        note "$program had not started its fetcher after settling"
        return
    fi
    record fetcher_rss "$program" "$(status_kb "$fetcher" VmRSS)"
    record fetcher_pss "$program" "$(awk '$1 == "Pss:" {print $2}' "/proc/$fetcher/smaps_rollup")"
    record fetcher_vm_peak "$program" "$(status_kb "$fetcher" VmPeak)"
    record peak_with_fetcher "$program" $(($(status_kb "$pid" VmHWM) + $(status_kb "$fetcher" VmRSS)))
}

# The fetcher's start-up, from its start to its sandbox closed (to libcurl set up, without
# one): it confines itself, prints the layers and ends.
measure_fetcher_start() {
    local fetcher=$1 program=$2 start
    start=$EPOCHREALTIME
    "$fetcher" --sandbox-report >/dev/null 2>&1 || die "$fetcher --sandbox-report failed"
    record fetcher_start "$program" "$(awk -v s="$start" -v e="$EPOCHREALTIME" \
        'BEGIN {printf "%.2f", 1000 * (e - s)}')"
}

# The fetcher process velquin started, if any.
fetcher_of() {
    # A thread may end between the listing of the folders and the reading of its file: what
    # could be read is enough.
    { cat "/proc/$1/task/"*/children 2>/dev/null || true; } | awk '{print $1; exit}'
}

# Waits until the process has worked through its queue: at most the given per cent of a core (5
# by default) for a second.
wait_quiet() {
    local before after
    for _ in $(seq 120); do
        before=$(ticks "$pid")
        sleep 1
        after=$(ticks "$pid")
        [ $((after - before)) -le $((hz * ${1:-5} / 100)) ] && return 0
    done
    note "velquin was still busy after two minutes of waiting for it to settle"
}
