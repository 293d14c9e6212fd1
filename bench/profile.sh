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

# shellcheck source=bench/common.sh
source "$here/common.sh"
build_programs
out_dir=$build/profile
mkdir -p "$out_dir"

start_xvfb

# Runs a program under callgrind, a file per thread, and dumps its counts the moment its first
# frame shows; prints the instructions its main thread ran until then, and those of all threads.
count_to_first_frame() {
    local program=$1 name=$2 start pid out
    rm -f "$out_dir/$name".*callgrind*
    start=$EPOCHREALTIME
    valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$out_dir/$name.callgrind" \
        "$program" >"$out_dir/$name.log" 2>&1 &
    pid=$!
    children+=("$pid")
    out=$("$probe" first-frame "$pid" "$start") || die "$name showed no window under callgrind"
    callgrind_control --dump=first-frame "$pid" >/dev/null 2>&1
    "$probe" close "${out%% *}"
    wait "$pid" || true
    # The first dump holds everything up to the first frame; thread 1 is the main thread.
    mv "$out_dir/$name.callgrind.1-01" "$out_dir/$name.first-frame.callgrind"
    awk '/^summary:/ {main = $2} END {printf "%s ", main}' "$out_dir/$name.first-frame.callgrind"
    cat "$out_dir/$name".callgrind.1-* "$out_dir/$name.first-frame.callgrind" |
        awk '/^summary:/ {all += $2} END {print all}'
}

read -r velquin_main velquin_all < <(count_to_first_frame "$velquin" velquin)
read -r reference_main reference_all < <(count_to_first_frame "$reference" reference)

echo "Instructions from start to first painted frame (callgrind), in millions:"
awk -v vm="$velquin_main" -v va="$velquin_all" -v rm="$reference_main" -v ra="$reference_all" 'BEGIN {
    printf "             main thread  all threads\n"
    printf "  velquin    %11.1f  %11.1f\n", vm / 1e6, va / 1e6
    printf "  reference  %11.1f  %11.1f\n", rm / 1e6, ra / 1e6
    printf "  ratio      %11.2f  %11.2f\n", vm / rm, va / ra
}'
echo
annotate() {
    callgrind_annotate "$@" "$out_dir/velquin.first-frame.callgrind" 2>/dev/null |
        grep -E '^ *[0-9,]+ +\(' | grep -v 'PROGRAM TOTALS' | sed -E 's/\(([^()]|\([^()]*\))*\)//g'
}
echo "Velquin's own functions on the main thread, with all they call (top $top):"
annotate --inclusive=yes | grep -E '/src/velquin\]$' | grep -vE '\?\?\?:(main)? *\[|0x[0-9a-f]+ ' |
    head -n "$top" | cut -c 1-160
echo
echo "Where the main thread's instructions themselves run (top $top):"
annotate | head -n "$top" | cut -c 1-160
echo
echo "Files: $out_dir/{velquin,reference}.first-frame.callgrind"
