#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Hours of use in half an hour: the Release program on a private Xvfb, its GIF folder served
# from loopback (the benchmark's site, hostile GIFs included), driven by seeded random input as
# a busy user would drive it: clicks and double clicks on cells, bursts of clicks, keys, the
# tick, pointer rests that bring up tooltips, and the help window opened and closed in all its
# ways (its small tick's message box too). Every few seconds it samples the program's anonymous
# memory (RssAnon) and its resident memory, and at the end compares the level after the first
# minutes with the last one: memory that creeps with use shows as growth.
#
#   bench/soak.sh [--minutes N] [--seed N] [--every SECONDS] [--quick]   (--quick: one minute,
#                                                                        a sample a second)
#   bench/soak.sh ... --velquin PATH --probe PATH --gifs PATH   (programs already built)
#   bench/soak.sh ... --logs DIR    (keeps the samples, the actions and the programs' output)
#
# It fails only when the harness itself cannot measure, or the program ends; a growth past the
# target is marked in the table.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
arguments=("$@")

minutes=30
seed=1
every=5
velquin=
probe=
gifs=
logs=
# What common.sh's build_programs would build besides: not needed here.
reference=
unconfined=
while [ $# -gt 0 ]; do
    case $1 in
    --quick) minutes=1 every=1 ;;
    --minutes) minutes=$2; shift ;;
    --seed) seed=$2; shift ;;
    --every) every=$2; shift ;;
    --velquin) velquin=$2; shift ;;
    --probe) probe=$2; shift ;;
    --gifs) gifs=$2; shift ;;
    --logs) logs=$2; shift ;;
    *) echo "usage: bench/soak.sh [--minutes N] [--seed N] [--every SECONDS] [--quick]" \
            "[--velquin PATH --probe PATH --gifs PATH] [--logs DIR]" >&2; exit 2 ;;
    esac
    shift
done
[[ $minutes =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "soak: --minutes takes a number" >&2; exit 2; }
[[ $seed =~ ^[0-9]+$ ]] || { echo "soak: --seed takes a whole number" >&2; exit 2; }
[[ $every =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "soak: --every takes seconds" >&2; exit 2; }
duration=$(awk -v m="$minutes" 'BEGIN {printf "%d", m * 60}')
[ "$duration" -ge 20 ] || { echo "soak: a soak lasts at least 20 seconds" >&2; exit 2; }
# The level to compare with is taken once the program has met every kind of input: after 3
# minutes, or a quarter of a shorter run. Each level is the median of the samples in the window
# that ends there (a minute, or half the warm-up), so that a large animation playing at the
# moment of one sample does not decide it.
warmup=$(awk -v d="$duration" 'BEGIN {printf "%d", (d >= 720 ? 180 : d / 4)}')
span=$(awk -v w="$warmup" 'BEGIN {printf "%d", (w >= 120 ? 60 : w / 2)}')
# Growth allowed between the level after the first minutes and the last one, in kB.
allowed_kb=1024

# shellcheck source=bench/common.sh
source "$here/common.sh"
if [ -z "$velquin" ] || [ -z "$probe" ] || [ -z "$gifs" ]; then
    build_targets velquin velquin-probe velquin-bench-gifs
    velquin=$build/src/velquin
    probe=$build/bench/velquin-probe
    gifs=$build/bench/velquin-bench-gifs
fi
for program in "$velquin" "$probe" "$gifs"; do
    [ -x "$program" ] || die "$program is not a program"
done
velquin=$(realpath "$velquin") probe=$(realpath "$probe") gifs=$(realpath "$gifs")

isolate_network "$here/soak.sh" "${arguments[@]}" --velquin "$velquin" --probe "$probe" \
    --gifs "$gifs"

# shellcheck source=bench/harness.sh
source "$here/harness.sh"
# shellcheck source=bench/local.sh
source "$here/local.sh"

# Client-area places in pixels: the help button, and in the help window its exit button and
# its small tick.
help_x=616 help_y=272
exit_x=156 exit_y=224
small_tick_x=284 small_tick_y=156
help_title='^Velquin - Come Funziona \?$'
box_title='^Ecco, lo sapevo io\.\.\.$'
# Keys for the picker; Return, Space and Ctrl+C copy, or open the help where it has the focus.
keys=(Right Left Up Down Home End Right Down Tab shift+Tab Return space ctrl+c a b c g s)

# Counts an action of a kind, and logs it with its second.
declare -A done_count=()
count() {
    done_count[$1]=$((${done_count[$1]:-0} + 1))
    echo "$(awk -v s="$soak_start" -v n="$EPOCHREALTIME" 'BEGIN {printf "%.1f", n - s}') $*" \
        >>"$tmp/actions"
}

# A random cell's centre in x and y. $RANDOM is read by this shell, never in a subshell, whose
# sequence would not be the run's seeded one.
random_cell() {
    local cell=$((RANDOM % 51))
    read -r x y <<<"$(cell_centre "$cell")"
}

# The first visible window whose title matches, waiting up to 5 s; empty when none came.
find_window() {
    local found
    for _ in $(seq 50); do
        found=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) || true
        [ -n "$found" ] && { echo "$found"; return; }
        sleep 0.1
    done
}

# Keys go to the window that has the input focus; there is no window manager to give it.
press() {
    xdotool windowfocus --sync "$1" key "$2" 2>/dev/null || true
}

# A help window or message box that a key opened (Return on the help button), closed by Escape.
close_strays() {
    local title stray
    for title in "$box_title" "$help_title"; do
        stray=$(xdotool search --onlyvisible --name "$title" 2>/dev/null | head -n 1) || true
        [ -n "$stray" ] || continue
        if [ "$title" = "$help_title" ]; then count help; else count message_box; fi
        press "$stray" Escape
        wait_closed "$stray"
    done
}

# Waits up to 5 s for the window to close; then asks it as the close box does.
wait_closed() {
    for _ in $(seq 50); do
        xdotool getwindowname "$1" >/dev/null 2>&1 || return 0
        xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable' || return 0
        sleep 0.1
    done
    note "a window (\"$(xdotool getwindowname "$1" 2>/dev/null)\") stayed open 5 s; closed by its close box"
    "$probe" close "$1" >/dev/null 2>&1 || true
}

# Opens the help window by its button or F1, maybe clicks its small tick and closes the message
# box, and closes the window by its exit button, Escape or its close box.
use_help() {
    local help box how
    if ((RANDOM % 4 == 0)); then
        press "$window" F1
        how=F1
    else
        xdotool mousemove --window "$window" "$help_x" "$help_y" click 1
        how=button
    fi
    help=$(find_window "$help_title")
    [ -n "$help" ] || { note "the help window did not open within 5 s"; return; }
    count help "$how"
    if ((RANDOM % 5 == 0)); then
        xdotool mousemove --window "$help" "$small_tick_x" "$small_tick_y" click 1
        box=$(find_window "$box_title")
        if [ -n "$box" ]; then
            count message_box
            if ((RANDOM % 2 == 0)); then press "$box" Return; else "$probe" close "$box"; fi
            wait_closed "$box"
        else
            note "the small tick's message box did not open within 5 s"
        fi
    fi
    sleep "0.$((RANDOM % 10))"
    case $((RANDOM % 3)) in
    0) xdotool mousemove --window "$help" "$exit_x" "$exit_y" click 1 ;;
    1) press "$help" Escape ;;
    2) "$probe" close "$help" ;;
    esac
    wait_closed "$help"
}

# One action, chosen at random with these weights out of 100.
one_action() {
    local x y roll i key commands=()
    roll=$((RANDOM % 100))
    if ((roll < 30)); then
        random_cell
        xdotool mousemove --window "$window" "$x" "$y" click 1
        count click
    elif ((roll < 38)); then
        random_cell
        xdotool mousemove --window "$window" "$x" "$y" click --repeat 2 --delay 80 1
        count double_click
    elif ((roll < 45)); then
        # A burst: a handful of cells clicked as fast as the server can be asked.
        for ((i = 5 + $((RANDOM % 26)); i > 0; --i)); do
            random_cell
            commands+=(mousemove --window "$window" "$x" "$y" click --delay 1 1)
        done
        xdotool "${commands[@]}"
        count burst "$((${#commands[@]} / 9)) cells"
    elif ((roll < 63)); then
        key=${keys[$((RANDOM % ${#keys[@]}))]}
        press "$window" "$key"
        count key "$key"
    elif ((roll < 73)); then
        xdotool mousemove --window "$window" "$tick_x" "$tick_y" click 1
        count tick
    elif ((roll < 85)); then
        use_help
    elif ((roll < 92)); then
        # A rest on a cell long enough for its tooltip.
        random_cell
        xdotool mousemove --window "$window" "$x" "$y"
        sleep 1
        count rest
    else
        pointer_away
        sleep "$((RANDOM % 3)).$((RANDOM % 10))"
        count pause
    fi
    sleep "0.$((RANDOM % 6))"
    close_strays
}

# Every few seconds: seconds since the start, the program's RssAnon and VmRSS, the fetcher's
# VmRSS (kB). Threads and the fetcher come and go between the reads of /proc: a read that misses
# one is no reason to stop sampling.
sample_memory() {
    local start=$1 fetcher anon rss fetcher_rss
    set +e
    while kill -0 "$pid" 2>/dev/null; do
        fetcher=$(fetcher_of "$pid" 2>/dev/null)
        anon=$(status_kb "$pid" RssAnon 2>/dev/null)
        rss=$(status_kb "$pid" VmRSS 2>/dev/null)
        fetcher_rss=$([ -n "$fetcher" ] && status_kb "$fetcher" VmRSS 2>/dev/null)
        [ -n "$anon" ] && [ -n "$rss" ] && echo "$(awk -v s="$start" -v n="$EPOCHREALTIME" \
            'BEGIN {printf "%.1f", n - s}') $anon $rss ${fetcher_rss:-0}" >>"$tmp/samples"
        sleep "$every"
    done
}

# The median of one column of the samples taken from second $2 to second $3, in MB.
level() {
    awk -v c="$1" -v from="$2" -v to="$3" '$1 >= from && $1 <= to {print $c}' "$tmp/samples" |
        sort -n | awk '{v[NR] = $1}
            END {
                if (NR == 0) { print "-"; exit }
                m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                printf "%.1f", m / 1024
            }'
}

start_xvfb
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
make_site
serve_loopback
start_records
recording=1
: >"$tmp/samples"
: >"$tmp/actions"

load=$(cut -d ' ' -f 1-3 /proc/loadavg)
started_at=$(date -u '+%Y-%m-%d %H:%M UTC')
RANDOM=$seed
launch "$velquin" velquin
soak_start=$EPOCHREALTIME
sample_memory "$soak_start" &
children+=("$!")
echo "soak: $minutes min of seeded random input (seed $seed), a sample every $every s" >&2
end=$(awk -v s="$soak_start" -v d="$duration" 'BEGIN {printf "%.3f", s + d}')
reported=0
while awk -v n="$EPOCHREALTIME" -v e="$end" 'BEGIN {exit !(n < e)}'; do
    kill -0 "$pid" 2>/dev/null || die "velquin ended during the soak; its output: $(tail -n 5 "$tmp/velquin.log")"
    one_action
    elapsed=$(awk -v s="$soak_start" -v n="$EPOCHREALTIME" 'BEGIN {printf "%d", n - s}')
    if ((elapsed / 60 > reported)); then
        reported=$((elapsed / 60))
        echo "soak: $reported min, anonymous memory $(status_kb "$pid" RssAnon) kB" >&2
    fi
done
pointer_away
sleep "$every"
kill -0 "$pid" 2>/dev/null || die "velquin ended during the soak"
close_and_wait velquin

# A sampler that stopped early leaves the levels without samples.
taken=$(wc -l <"$tmp/samples")
expected=$(awk -v d="$duration" -v e="$every" 'BEGIN {printf "%d", d / e}')
[ "$taken" -ge $((expected * 3 / 4)) ] || die "only $taken samples of about $expected were taken"
first=$(awk 'NR == 1 {print $1}' "$tmp/samples")
last=$(awk 'END {print $1}' "$tmp/samples")
start_anon=$(level 2 "$first" "$first")
start_rss=$(level 3 "$first" "$first")
warm_anon=$(level 2 $((warmup - span)) "$warmup")
warm_rss=$(level 3 $((warmup - span)) "$warmup")
warm_fetcher=$(level 4 $((warmup - span)) "$warmup")
final_from=$(awk -v l="$last" -v w="$span" 'BEGIN {print l - w}')
final_anon=$(level 2 "$final_from" "$last")
final_rss=$(level 3 "$final_from" "$last")
final_fetcher=$(level 4 "$final_from" "$last")
growth=$(awk -v a="$warm_anon" -v b="$final_anon" 'BEGIN {printf "%+.1f", b - a}')
rss_growth=$(awk -v a="$warm_rss" -v b="$final_rss" 'BEGIN {printf "%+.1f", b - a}')
verdict=$(awk -v g="$growth" -v t="$allowed_kb" 'BEGIN {print (g * 1024 <= t ? "ok" : "MISSED")}')
peak=$(awk 'BEGIN {m = 0} $2 > m {m = $2} END {printf "%.1f", m / 1024}' "$tmp/samples")

row() {
    printf '%-58s %-10s %-12s %s\n' "$@"
}
echo
echo "Velquin soak: $minutes min of seeded random input (seed $seed) against the loopback GIF"
echo "folder with the benchmark's hostile GIFs; a sample every $every s, $taken in all."
echo "Each level is the median of the samples in the $span s that end at its time."
echo "Machine: $(nproc) cores, load average $load at the start; $started_at."
summary=
for kind in click double_click burst key tick help message_box rest pause; do
    summary+="${summary:+, }${done_count[$kind]:-0} ${kind//_/ }"
done
echo "Input: $summary."
echo
row figure value target verdict
row "anonymous memory at the start (MB)" "$start_anon" - -
row "anonymous memory after $((warmup / 60)) min $((warmup % 60)) s (MB)" "$warm_anon" - -
row "anonymous memory at the end (MB)" "$final_anon" - -
row "anonymous memory, growth after the first minutes (MB)" "$growth" "<= 1 MB" "$verdict"
row "anonymous memory, highest sample (MB)" "$peak" - -
row "resident memory at the start (MB)" "$start_rss" - -
row "resident memory after the first minutes (MB)" "$warm_rss" - -
row "resident memory at the end (MB)" "$final_rss" - -
row "resident memory, growth after the first minutes (MB)" "$rss_growth" - -
row "fetcher process, resident memory after the first minutes (MB)" "$warm_fetcher" - -
row "fetcher process, resident memory at the end (MB)" "$final_fetcher" - -
if [ -s "$notes" ]; then
    echo
    sed 's/^/Note: /' "$notes"
fi
