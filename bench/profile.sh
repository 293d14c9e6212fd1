#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Counts the instructions that Velquin and the bare reference window run from their start to
# their first painted frame, under callgrind, and lists where Velquin spends them. Instruction
# counts stay steady on a busy machine, where the wall-clock times of bench/run.sh do not.
#
#   bench/profile.sh [--top N] [--velquin PATH --reference PATH --probe PATH]
#
# The callgrind files stay in build/bench-release/profile/ for callgrind_annotate or KCachegrind.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
top=30
velquin=
reference=
probe=
while [ $# -gt 0 ]; do
    case $1 in
    --top) top=$2; shift ;;
    --velquin) velquin=$2; shift ;;
    --reference) reference=$2; shift ;;
    --probe) probe=$2; shift ;;
    *) echo "usage: bench/profile.sh [--top N] [--velquin PATH --reference PATH --probe PATH]" >&2
       exit 2 ;;
    esac
    shift
done

die() {
    echo "profile: $*" >&2
    exit 1
}

build=$root/build/bench-release
if [ -z "$velquin" ] || [ -z "$reference" ] || [ -z "$probe" ]; then
    "$root/scripts/deps.sh" bench
    # Symbols without giving up the optimisation that the figures are about.
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUIN_BUILD_TESTS=OFF \
        -DVELQUIN_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" -j 2 --target velquin velquin-reference velquin-probe
    velquin=$build/src/velquin
    reference=$build/bench/velquin-reference
    probe=$build/bench/velquin-probe
fi
out_dir=$build/profile
mkdir -p "$out_dir"

tmp=$(mktemp -d)
children=()
cleanup() {
    local pid
    for pid in "${children[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$tmp/display" \
    >"$tmp/xvfb.log" 2>&1 &
children+=("$!")
for _ in $(seq 100); do
    [ -s "$tmp/display" ] && break
    sleep 0.1
done
[ -s "$tmp/display" ] || die "Xvfb did not start: $(cat "$tmp/xvfb.log")"
export DISPLAY=:$(head -n 1 "$tmp/display")
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS

# Runs a program under callgrind and dumps its counts the moment its first frame shows; prints
# the instructions run until then.
count_to_first_frame() {
    local program=$1 name=$2 start pid out
    rm -f "$out_dir/$name.callgrind"*
    start=$EPOCHREALTIME
    valgrind --tool=callgrind --callgrind-out-file="$out_dir/$name.callgrind" "$program" \
        >"$out_dir/$name.log" 2>&1 &
    pid=$!
    children+=("$pid")
    out=$("$probe" first-frame "$pid" "$start") || die "$name showed no window under callgrind"
    callgrind_control --dump=first-frame "$pid" >/dev/null 2>&1
    "$probe" close "${out%% *}"
    wait "$pid" || true
    # The first dump holds everything up to the first frame.
    mv "$out_dir/$name.callgrind.1" "$out_dir/$name.first-frame.callgrind"
    awk '/^summary:/ {print $2}' "$out_dir/$name.first-frame.callgrind"
}

velquin_count=$(count_to_first_frame "$velquin" velquin)
reference_count=$(count_to_first_frame "$reference" reference)

echo "Instructions from start to first painted frame (callgrind):"
awk -v v="$velquin_count" -v r="$reference_count" 'BEGIN {
    printf "  velquin    %7.1f M\n  reference  %7.1f M\n  ratio      %7.2f\n", v / 1e6, r / 1e6, v / r
}'
echo
annotate() {
    callgrind_annotate "$@" "$out_dir/velquin.first-frame.callgrind" 2>/dev/null |
        grep -E '^ *[0-9,]+ +\(' | grep -v 'PROGRAM TOTALS' | sed -E 's/\(([^()]|\([^()]*\))*\)//g'
}
echo "Velquin's own functions, with all they call (top $top):"
annotate --inclusive=yes | grep -E '/src/velquin\]$' | grep -vE '\?\?\?:(main)? *\[|0x[0-9a-f]+ ' |
    head -n "$top" | cut -c 1-160
echo
echo "Where the instructions themselves run (top $top):"
annotate | head -n "$top" | cut -c 1-160
echo
echo "Files: $out_dir/{velquin,reference}.first-frame.callgrind"
