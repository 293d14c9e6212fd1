#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What opening Velquin, clicking it twice and closing it costs, beside the floor of the toolkit:
# a bare Qt window of the same size with one label. Builds both in Release, runs them in turn on
# a private Xvfb with the GIF folder served from loopback, and prints medians, spreads and ratios.
# Then the same folder served over http and https from behind a proxy that delays every chunk
# by half a round trip each way and sends the server's bytes under TCP's slow start: how long
# clicks take to show a picture from a far forum.
#
#   bench/run.sh [--quick] [--runs N] [--idle SECONDS] [--selections N] [--rtt MS]
#   bench/run.sh ... --velquin PATH --reference PATH --probe PATH --gifs PATH
#                    [--unconfined PATH]                   (programs already built; the last
#                                                          is the fetcher without its sandbox)
#   bench/run.sh ... --logs DIR    (keeps the programs' output, the server's log and raw figures)
#
# It fails only when the harness itself cannot measure; figures that miss their targets are
# marked in the table.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
arguments=("$@")

runs=5
warmups=1
idle=10
settle=1
selections=10000
rtt=150
far_runs=
far_warmups=
velquin=
reference=
logs=
probe=
gifs=
unconfined=
while [ $# -gt 0 ]; do
    case $1 in
    # One run over each scheme, without a warm-up, keeps the far-network rows exercised.
    --quick) runs=2 idle=1 settle=0.3 selections=200 far_runs=1 far_warmups=0 ;;
    --runs) runs=$2; shift ;;
    --rtt) rtt=$2; shift ;;
    --idle) idle=$2; shift ;;
    --selections) selections=$2; shift ;;
    --velquin) velquin=$2; shift ;;
    --reference) reference=$2; shift ;;
    --probe) probe=$2; shift ;;
    --gifs) gifs=$2; shift ;;
    --unconfined) unconfined=$2; shift ;;
    --logs) logs=$2; shift ;;
    *) echo "usage: bench/run.sh [--quick] [--runs N] [--idle SECONDS] [--selections N]" \
            "[--rtt MS] [--velquin PATH --reference PATH --probe PATH --gifs PATH" \
            "[--unconfined PATH]]" \
            "[--logs DIR]" >&2; exit 2 ;;
    esac
    shift
done
[ "$selections" -gt 10 ] || { echo "bench: --selections must be more than 10" >&2; exit 2; }
[[ $rtt =~ ^[0-9]+$ ]] || { echo "bench: --rtt takes whole milliseconds" >&2; exit 2; }
far_runs=${far_runs:-$runs}
far_warmups=${far_warmups:-$warmups}

# shellcheck source=bench/common.sh
source "$here/common.sh"
build_programs
for program in "$velquin" "$reference" "$probe" "$gifs"; do
    [ -x "$program" ] || die "$program is not a program"
done

# A network namespace of its own gives the run a private loopback, so the GIF folder's fixed
# port cannot clash with another copy of the program or a test serving it at the same time. A
# mount namespace of its own lets the run trust its test authority for https without touching
# the system's list (see trust_test_authority).
if [ -z "${VELQUIN_BENCH_NETNS:-}" ]; then
    host_mounts=$(readlink /proc/self/ns/mnt)
    for isolate in "unshare --net --mount --propagation private" \
        "unshare --net --mount --propagation private --map-root-user" \
        "unshare --net" "unshare --net --map-root-user"; do
        if $isolate true 2>/dev/null; then
            exec $isolate env VELQUIN_BENCH_NETNS=1 VELQUIN_BENCH_HOST_MOUNTS="$host_mounts" \
                bash "$here/run.sh" "${arguments[@]}" \
                --velquin "$velquin" --reference "$reference" --probe "$probe" --gifs "$gifs" \
                ${unconfined:+--unconfined "$unconfined"}
        fi
    done
    echo "bench: no private network namespace; sharing this machine's loopback" >&2
else
    ip link set lo up 2>/dev/null || busybox ip link set lo up
fi

start_xvfb
# The GIF folders are on loopback: no proxy of the environment may stand in between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

# The default build fetches the GIFs from http://127.0.0.1:8642/ForumGif/. The folder served is
# the bundled one, but for cell 0 (Angel), a hostile GIF, cell 1 (Bad), a large animation, and
# for the far-network rows cell 9 (Clean), a grey square.
gif_folder=http://127.0.0.1:8642/ForumGif/
[ -f "$root/assets/ForumGif/Cell.gif" ] || die "assets/ForumGif/Cell.gif is missing"
mkdir -p "$tmp/www"
cp -r "$root/assets/ForumGif" "$tmp/www/"
"$gifs" "$tmp" || die "cannot write the benchmark's GIFs"
mv "$tmp/lzw-bomb.gif" "$tmp/www/ForumGif/Angel.gif"
mv "$tmp/large-animation.gif" "$tmp/www/ForumGif/Bad.gif"
mv "$tmp/grey.gif" "$tmp/www/ForumGif/Clean.gif"
busybox httpd -f -v -p 127.0.0.1:8642 -h "$tmp/www" >"$tmp/httpd.log" 2>&1 &
children+=("$!")
for _ in $(seq 50); do
    busybox wget -q -O /dev/null "${gif_folder}Cell.gif" 2>/dev/null && break
    kill -0 "${children[-1]}" 2>/dev/null || die "cannot serve the GIF folder on 127.0.0.1:8642"
    sleep 0.1
done

hz=$(getconf CLK_TCK)
screen_corner=(1279 1023)
# Client-area places in pixels: the cell clicked in each run (7, "Cell"), the two cells the long
# run alternates between, the preview pane and the tick.
cell_x=364 cell_y=28
soak_cells=(364 28 412 28)
pane=(504 56 137 121)
tick_x=528 tick_y=272
tag="[img]${gif_folder}Cell.gif[/img]"
hostile_cell=(28 28)
large_cell=(76 28)
# Cell 2 and the top edge of its marker.
next_cell=(124 28)
next_marker=(104 8 41 5)

results=$tmp/results
notes=$tmp/notes
: >"$results"
: >"$notes"
recording=0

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
    fetcher=$(cat "/proc/$pid/task/"*/children 2>/dev/null | awk '{print $1; exit}')
    if [ -z "$fetcher" ]; then
        note "$program had not started its fetcher after settling"
        return
    fi
    record fetcher_rss "$program" "$(status_kb "$fetcher" VmRSS)"
    record fetcher_pss "$program" "$(awk '$1 == "Pss:" {print $2}' "/proc/$fetcher/smaps_rollup")"
    record fetcher_vm_peak "$program" "$(status_kb "$fetcher" VmPeak)"
    record peak_with_fetcher "$program" $(($(status_kb "$pid" VmHWM) + $(status_kb "$fetcher" VmRSS)))
}

# The same program beside a fetcher built without its sandbox, in a folder of their own (the
# program starts the fetcher beside it).
if [ -n "$unconfined" ]; then
    mkdir -p "$tmp/unconfined"
    cp "$velquin" "$tmp/unconfined/velquin"
    cp "$unconfined" "$tmp/unconfined/velquin-fetch"
else
    note "no fetcher without its sandbox (--unconfined): its rows are empty"
fi

# The fetcher's start-up, from its start to its sandbox closed (to libcurl set up, without
# one): it confines itself, prints the layers and ends.
measure_fetcher_start() {
    local fetcher=$1 program=$2 start
    start=$EPOCHREALTIME
    "$fetcher" --sandbox-report >/dev/null 2>&1 || die "$fetcher --sandbox-report failed"
    record fetcher_start "$program" "$(awk -v s="$start" -v e="$EPOCHREALTIME" \
        'BEGIN {printf "%.2f", 1000 * (e - s)}')"
}

run_unconfined() {
    [ -n "$unconfined" ] || return 0
    measure_fetcher_start "$(dirname "$velquin")/velquin-fetch" velquin
    measure_fetcher_start "$tmp/unconfined/velquin-fetch" velquin-unconfined
    launch "$tmp/unconfined/velquin" velquin-unconfined
    sleep "$settle"
    record_fetcher_memory velquin-unconfined
    close_and_wait velquin-unconfined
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
    close_and_wait velquin
}

run_reference() {
    launch "$reference" reference
    sleep "$settle"
    record peak reference "$(status_kb "$pid" VmHWM)"
    record peak_with_fetcher reference "$(status_kb "$pid" VmHWM)"
    measure_idle "$pid" idle_none reference
    close_and_wait reference
}

# Waits until the process has worked through its queue: less than 5 % of a core for a second.
wait_quiet() {
    local before after
    for _ in $(seq 120); do
        before=$(ticks "$pid")
        sleep 1
        after=$(ticks "$pid")
        [ $((after - before)) -le $((hz / 20)) ] && return 0
    done
    note "velquin was still busy two minutes after the selections"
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
    record selection_rate velquin "$(awk -v n=$((selections - 10)) -v s="$start" -v e="$EPOCHREALTIME" \
        'BEGIN {printf "%.0f", n / (e - s)}')"
    close_and_wait velquin
}

# The far-network rows. Each scheme has a server of its own that keeps connections open, as
# forums' servers do (busybox httpd closes each after its response), on its port, behind a
# delay proxy listening one port up.
declare -A far_port=([http]=8650 [https]=8652) far_proxy=()
far_schemes=(http)
# Cells: 7 (Cell) after start-up, 4 (Blabla) later, 3 (BigLaugh, 36 KB in 16 frames, the first
# one within its first 2.4 KB), 5 (Bleah) after the server closed its connections, and 9 (Clean)
# with the grey square between them.
first_cell=("$cell_x" "$cell_y")
later_cell=(220 28)
streamed_cell=(172 28)
reopened_cell=(268 28)
grey_cell=(460 28)
grey=0x808080

# Makes a test authority and a certificate for 127.0.0.1 signed by it, and lays the system's
# list of authorities plus this one over the system's file, in this run's own mount namespace
# only: the file itself is never written, and the laying over ends with the run. The program
# (libcurl over OpenSSL) and plain-fetch.py read that file. Fails, with a note, when the run has
# no mount namespace of its own.
trust_test_authority() {
    local tls=$tmp/tls system=/etc/ssl/certs/ca-certificates.crt serial
    if [ -z "${VELQUIN_BENCH_HOST_MOUNTS:-}" ] ||
        [ "$(readlink /proc/self/ns/mnt)" = "$VELQUIN_BENCH_HOST_MOUNTS" ]; then
        note "https rows skipped: no mount namespace of the run's own to trust a test authority in"
        return 1
    fi
    if [ ! -f "$system" ]; then
        note "https rows skipped: $system, the system's list of authorities, is missing"
        return 1
    fi
    mkdir -p "$tls"
    serial=0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
    {
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
            -subj "/CN=Velquin benchmark authority" -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign" -keyout "$tls/ca.key" -out "$tls/ca.pem" &&
            openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
                -subj "/CN=127.0.0.1" -keyout "$tls/server.key" -out "$tls/server.csr" &&
            printf '%s\n' subjectAltName=IP:127.0.0.1 extendedKeyUsage=serverAuth \
                basicConstraints=CA:FALSE >"$tls/server.ext" &&
            openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
                -set_serial "$serial" -days 2 -extfile "$tls/server.ext" -out "$tls/server.pem"
    } >"$tls/openssl.log" 2>&1 || die "cannot make the test certificates: $(cat "$tls/openssl.log")"
    cat "$system" "$tls/ca.pem" >"$tls/bundle.pem"
    if ! mount --bind "$tls/bundle.pem" "$system" 2>"$tls/mount.log"; then
        note "https rows skipped: cannot lay the test authority over $system: $(cat "$tls/mount.log")"
        return 1
    fi
}

far_address() {
    echo "$1://127.0.0.1:$((far_port[$1] + 1))/ForumGif/"
}

# Starts the keep-alive server of a scheme and its delay proxy, and waits for both to listen.
serve_far() {
    local scheme=$1 port=${far_port[$1]} tls=()
    if [ "$scheme" = https ]; then
        tls=(--cert "$tmp/tls/server.pem" --key "$tmp/tls/server.key")
    fi
    : >"$tmp/origin-$scheme.out"
    : >"$tmp/proxy-$scheme.log"
    /usr/bin/python3 "$here/origin.py" --port "$port" --directory "$tmp/www" "${tls[@]}" \
        >"$tmp/origin-$scheme.out" 2>"$tmp/origin-$scheme.log" &
    children+=("$!")
    # Slow start only for the rows that name it (SIGUSR2 turns it on and off).
    /usr/bin/python3 "$here/delay-proxy.py" --port $((port + 1)) --target "$port" --rtt "$rtt" \
        --no-slow-start --log "$tmp/proxy-$scheme.log" 2>"$tmp/proxy-$scheme.err" &
    children+=("$!")
    far_proxy[$scheme]=$!
    for _ in $(seq 100); do
        grep -q '^listening' "$tmp/origin-$scheme.out" && grep -q '^listening' "$tmp/proxy-$scheme.log" &&
            return 0
        sleep 0.1
    done
    die "cannot serve the GIF folder over $scheme:" \
        "$(cat "$tmp/origin-$scheme.log" "$tmp/proxy-$scheme.err")"
}

# Lines of a kind in a proxy's log so far.
proxy_count() {
    grep -c "^$1 " "$2" || true
}

# Shows the grey square once the pane's last load is surely over, and waits for it: the next
# click's picture is then the only strong colour the pane shows, whether the pane clears before
# it or not.
show_grey() {
    local rc=0
    sleep "$settle"
    "$probe" click-shade "$window" "${grey_cell[@]}" "${pane[@]}" "$grey" >/dev/null || rc=$?
    [ "$rc" = 0 ] || note "the grey square did not show ($rc); the click after it may be skipped"
    pointer_away
    sleep "$settle"
}

# The 36 KB GIF, which slow start lets out in two rounds on a kept connection: click to first
# frame, and click to the last byte the proxy handed the program, from the proxy's log, which
# sees where a response ends even when it is encrypted. Recorded as METRIC_first_SCHEME and
# METRIC_last_SCHEME.
measure_streamed() {
    local scheme=$1 metric=$2 out rc=0 shown pressed
    out=$("$probe" --print-press click-picture "$window" "${streamed_cell[@]}" "${pane[@]}") ||
        rc=$?
    pointer_away
    # Long enough for the rest of the file, even over a connection opened anew.
    sleep "$(awk -v r="$rtt" 'BEGIN {s = 5 * r / 1000; print (s > 1 ? s : 1)}')"
    case $rc in
    0)
        read -r shown pressed <<<"$out"
        record "${metric}_first_$scheme" velquin "$shown"
        record "${metric}_last_$scheme" velquin "$(awk -v p="$pressed" '
            $1 == "down" && $3 >= p {last = $3}
            END {if (last != "") printf "%.1f", 1000 * (last - p); else print "timeout"}' \
            "$tmp/proxy-$scheme.log")"
        ;;
    3) record "${metric}_first_$scheme" velquin timeout ;;
    4) note "${metric}_first_$scheme: the pane showed a picture before the click; run skipped" ;;
    *) die "the probe failed ($rc) measuring ${metric}_first_$scheme" ;;
    esac
}

# One run over a scheme: a plain client's two GETs for the floor, then the program's clicks.
run_far() {
    local scheme=$1 address plain accepted closed
    local log=$tmp/proxy-$scheme.log
    address=$(far_address "$scheme")
    plain=$(/usr/bin/python3 "$here/plain-fetch.py" "${address}Cell.gif") ||
        die "a plain client cannot fetch ${address}Cell.gif through the delay proxy"
    record "far_plain_new_$scheme" velquin "${plain% *}"
    record "far_plain_kept_$scheme" velquin "${plain#* }"

    accepted=$(proxy_count accept "$log")
    launch "$velquin" "velquin-$scheme" --gif-folder "$address"
    sleep "$settle"
    measure_click "far_first_$scheme" click-preview "$window" "${first_cell[@]}" "${pane[@]}"
    pointer_away
    show_grey
    measure_click "far_later_$scheme" click-picture "$window" "${later_cell[@]}" "${pane[@]}"
    pointer_away
    show_grey
    measure_streamed "$scheme" far_streamed
    show_grey
    kill -USR2 "${far_proxy[$scheme]}"
    measure_streamed "$scheme" far_slow
    kill -USR2 "${far_proxy[$scheme]}"
    show_grey
    # The server closes its kept connections; the program has a moment to open one anew.
    closed=$(proxy_count close "$log")
    kill -USR1 "${far_proxy[$scheme]}"
    sleep 1
    record "far_closed_$scheme" velquin "$(awk -v from="$closed" '
        $1 == "close" && ++n > from && $4 == "idle" {idle++} END {print idle + 0}' "$log")"
    measure_click "far_reopened_$scheme" click-picture "$window" "${reopened_cell[@]}" "${pane[@]}"
    pointer_away
    close_and_wait "velquin-$scheme"
    record "far_connections_$scheme" velquin $(($(proxy_count accept "$log") - accepted))
}

load=$(cut -d ' ' -f 1-3 /proc/loadavg)
echo "bench: $runs runs after $warmups warm-up, idle windows of $idle s, $selections selections" >&2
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
    echo "bench: run $((run + 1)) of $((warmups + runs)) done" >&2
done
recording=1
run_selections

trust_test_authority && far_schemes+=(https)
for scheme in "${far_schemes[@]}"; do
    serve_far "$scheme"
done
echo "bench: far network, $rtt ms round trip: $far_runs runs after $far_warmups warm-up over" \
    "${far_schemes[*]}" >&2
for ((run = 0; run < far_warmups + far_runs; ++run)); do
    recording=$((run >= far_warmups ? 1 : 0))
    for scheme in "${far_schemes[@]}"; do
        run_far "$scheme"
    done
    echo "bench: far network, run $((run + 1)) of $((far_warmups + far_runs)) done" >&2
done
recording=1

# "median min max count timeouts" of one metric of one program; empty when nothing was measured.
stats() {
    awk -v metric="$1" -v program="$2" '
        $1 == metric && $2 == program {
            if ($3 == "timeout") timeouts++; else values[n++] = $3
        }
        END {
            if (n + timeouts == 0) exit
            for (i = 1; i < n; i++) {
                v = values[i]
                for (j = i - 1; j >= 0 && values[j] > v; j--) values[j + 1] = values[j]
                values[j + 1] = v
            }
            if (n == 0) { printf "- - - 0 %d\n", timeouts; exit }
            median = n % 2 ? values[(n - 1) / 2] : (values[n / 2 - 1] + values[n / 2]) / 2
            printf "%s %s %s %d %d\n", median, values[0], values[n - 1], n, timeouts
        }' "$results"
}

# Formats "median (min-max)" scaled by a factor, or "-" when there is nothing.
cell() {
    local scale=$1 digits=$2
    shift 2
    [ $# -ge 5 ] || { echo "-"; return; }
    if [ "$4" = 0 ]; then
        echo "none ($5 timeouts)"
        return
    fi
    awk -v m="$1" -v lo="$2" -v hi="$3" -v n="$4" -v t="$5" -v f="$scale" -v d="$digits" 'BEGIN {
        text = sprintf("%." d "f (%." d "f-%." d "f)", m * f, lo * f, hi * f)
        if (n == 1) text = sprintf("%." d "f", m * f)
        if (t > 0) text = text sprintf(", %d timeouts", t)
        print text
    }'
}

row_format="%-52s %-20s %-20s %-6s %-16s %s\n"
# One line of the table; a target is "ratio LIMIT" (against the reference) or "max LIMIT". The
# figures are velquin's own runs', or those of the runs named by an eighth argument.
row() {
    local label=$1 metric=$2 scale=$3 digits=$4 unit=$5 kind=$6 limit=$7 v r ratio="-" verdict="-"
    local target="-" program=${8:-velquin}
    read -ra v <<<"$(stats "$metric" "$program")"
    read -ra r <<<"$(stats "$metric" reference)"
    if [ ${#v[@]} -ge 5 ] && [ ${#r[@]} -ge 5 ] && [ "${v[3]}" != 0 ] && [ "${r[3]}" != 0 ]; then
        ratio=$(awk -v a="${v[0]}" -v b="${r[0]}" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')
    fi
    case $kind in
    ratio)
        target="<= $limit x ref"
        if [ "$ratio" != "-" ]; then
            verdict=$(awk -v a="$ratio" -v l="$limit" 'BEGIN {print (a <= l ? "ok" : "MISS")}')
        fi
        ;;
    max)
        target="<= $limit $unit"
        if [ ${#v[@]} -ge 5 ]; then
            verdict=$(awk -v m="${v[0]}" -v f="$scale" -v l="$limit" -v t="${v[4]}" -v n="${v[3]}" \
                'BEGIN {print (n > 0 && t == 0 && m * f <= l ? "ok" : "MISS")}')
        fi
        ;;
    esac
    # shellcheck disable=SC2059
    printf "$row_format" "$label ($unit)" "$(cell "$scale" "$digits" "${v[@]}")" \
        "$(cell "$scale" "$digits" "${r[@]}")" "$ratio" "$target" "$verdict"
}

# The growth of resident memory from 10 to all selections, from one long run.
growth=$(awk '$1 == "rss_10" {a = $3} $1 == "rss_n" {b = $3} END {if (a != "" && b != "") print b - a}' "$results")
mb=$(awk 'BEGIN {printf "%.6f", 1024 / 1e6}')

echo
echo "Velquin against a bare Qt window (647 x 302, one label); $runs runs after $warmups warm-up,"
echo "programs alternating, median (min-max); Xvfb 1280x1024x24 without a window manager."
echo "Machine: $(nproc) cores, load average $load at the start; $(date -u '+%Y-%m-%d %H:%M UTC')."
echo
# shellcheck disable=SC2059
printf "$row_format" "figure" "velquin" "reference" "ratio" "target" "verdict"
row "start-up to first painted frame" startup 1 0 ms ratio 1.15
row "peak resident memory after settling" peak "$mb" 1 MB ratio 1.25
row "idle CPU, nothing selected" idle_none 1 2 % max 0.5
row "idle CPU, preview animating" idle_preview 1 2 % max 2
row "click on a cell to first GIF frame" preview 1 1 ms max 30
row "click on the tick to clipboard readable" clipboard 1 1 ms max 20
row "idle CPU, 1024 px GIF animating (8 frames, 20 ms)" idle_large 1 2 % max 2
row "click on a cell while a hostile GIF loads, to marker" hostile_marker 1 1 ms max 50
row "memory after the hostile GIF - before it" hostile_rss "$mb" 1 MB max 2
if [ -n "$growth" ]; then
    verdict=$(awk -v g="$growth" -v f="$mb" 'BEGIN {print (g * f <= 2 ? "ok" : "MISS")}')
    # shellcheck disable=SC2059
    printf "$row_format" "memory after $selections selections - after 10 (MB)" \
        "$(awk -v g="$growth" -v f="$mb" 'BEGIN {printf "%+.1f", g * f}')" "-" "-" "<= 2 MB" "$verdict"
fi
echo
echo "For information, no target:"
row "processor time to first painted frame" startup_cpu 1 1 ms - -
row "fetcher process, resident memory after settling" fetcher_rss "$mb" 1 MB - -
row "fetcher process, proportional memory after settling" fetcher_pss "$mb" 1 MB - -
row "peak memory plus the fetcher's resident memory" peak_with_fetcher "$mb" 1 MB - -
row "fetcher process, address space at its peak" fetcher_vm_peak "$mb" 1 MB - -
row "fetcher start-up to its sandbox closed" fetcher_start 1 2 ms - -
row "fetcher without its sandbox: start-up to libcurl set up" fetcher_start 1 2 ms - - \
    velquin-unconfined
row "fetcher without its sandbox: resident memory" fetcher_rss "$mb" 1 MB - - velquin-unconfined
row "fetcher without its sandbox: proportional memory" fetcher_pss "$mb" 1 MB - - \
    velquin-unconfined
row "fetcher without its sandbox: address space at its peak" fetcher_vm_peak "$mb" 1 MB - - \
    velquin-unconfined
row "X server CPU, velquin idle, nothing selected" x_idle_none 1 2 % - -
row "X server CPU, velquin idle, preview animating" x_idle_preview 1 2 % - -
row "close request to process end" close 1 0 ms - -
row "resident memory after 10 selections" rss_10 "$mb" 1 MB - -
row "resident memory after $selections selections" rss_n "$mb" 1 MB - -
row "selections handled per second (long run)" selection_rate 1 0 "/s" - -
row "GIFs served for the last $((selections - 10)) selections" served 1 0 "count" - -
echo
echo "A far forum: $rtt ms round trip through a delay proxy (half of it each way, one more to open"
echo "a connection), servers keeping connections open; $far_runs runs after $far_warmups warm-up."
echo "Rows marked \"slow start\" let the server's bytes out as TCP's slow start does: 10 segments of"
echo "1448 bytes in a round, twice as many a round trip later, back to 10 after $((rtt + 200)) ms idle."
echo
# shellcheck disable=SC2059
printf "$row_format" "figure" "velquin" "-" "-" "target" "verdict"
for scheme in "${far_schemes[@]}"; do
    row "first click after start-up to first frame, $scheme" "far_first_$scheme" 1 1 ms max \
        $((rtt + 30))
    row "later click to first frame, $scheme" "far_later_$scheme" 1 1 ms max $((rtt + 30))
    row "click after the server closed, to first frame, $scheme" "far_reopened_$scheme" 1 1 ms \
        max $((rtt + 30))
done
echo
echo "For information, no target:"
for scheme in "${far_schemes[@]}"; do
    row "36 KB GIF (BigLaugh), click to first frame, $scheme" "far_streamed_first_$scheme" 1 1 \
        ms - -
    row "36 KB GIF (BigLaugh), click to last byte delivered, $scheme" \
        "far_streamed_last_$scheme" 1 1 ms - -
    row "36 KB GIF, slow start, click to first frame, $scheme" "far_slow_first_$scheme" 1 1 ms - -
    row "36 KB GIF, slow start, click to last byte delivered, $scheme" "far_slow_last_$scheme" 1 1 \
        ms - -
    row "connections velquin opened in a run, $scheme" "far_connections_$scheme" 1 0 count - -
    row "kept connections the server closed in a run, $scheme" "far_closed_$scheme" 1 0 count - -
    row "a plain client's GET, new connection, $scheme" "far_plain_new_$scheme" 1 1 ms - -
    row "a plain client's GET, kept connection, $scheme" "far_plain_kept_$scheme" 1 1 ms - -
    row "start-up to first painted frame, far $scheme folder" startup 1 0 ms - - "velquin-$scheme"
done
if [ -s "$notes" ]; then
    echo
    echo "Notes:"
    sed 's/^/  - /' "$notes"
fi
