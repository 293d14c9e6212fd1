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
#                [--startup-pairs N] [--startup-only]   (start-ups of the two programs in turn
#                                                       before the runs; only those)
#   bench/run.sh ... --velquin PATH --reference PATH --probe PATH --gifs PATH
#                    [--unconfined PATH]                   (programs already built; the last
#                                                          is the fetcher without its sandbox)
#   bench/run.sh ... --logs DIR    (keeps the programs' output, the server's log and raw figures)
#
# It fails only when the harness itself cannot measure; figures that miss their targets are
# marked in the table.
#
# This file reads the options and runs the parts in order: common.sh builds the programs and
# starts the X server, harness.sh launches, clicks and records, local.sh and far.sh hold the
# rows over loopback and over a far network, report.sh prints the table.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
arguments=("$@")

runs=5
warmups=1
startup_pairs=30
startup_only=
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
    --quick) runs=2 idle=1 settle=0.3 selections=200 far_runs=1 far_warmups=0 startup_pairs=3 ;;
    --runs) runs=$2; shift ;;
    --rtt) rtt=$2; shift ;;
    --idle) idle=$2; shift ;;
    --selections) selections=$2; shift ;;
    --startup-pairs) startup_pairs=$2; shift ;;
    --startup-only) startup_only=1 ;;
    --velquin) velquin=$2; shift ;;
    --reference) reference=$2; shift ;;
    --probe) probe=$2; shift ;;
    --gifs) gifs=$2; shift ;;
    --unconfined) unconfined=$2; shift ;;
    --logs) logs=$2; shift ;;
    *) echo "usage: bench/run.sh [--quick] [--runs N] [--idle SECONDS] [--selections N]" \
            "[--rtt MS] [--startup-pairs N] [--startup-only] [--velquin PATH --reference PATH --probe PATH --gifs PATH" \
            "[--unconfined PATH]]" \
            "[--logs DIR]" >&2; exit 2 ;;
    esac
    shift
done
[[ $startup_pairs =~ ^[0-9]+$ ]] || { echo "bench: --startup-pairs takes a count" >&2; exit 2; }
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

isolate_network "$here/run.sh" "${arguments[@]}" \
    --velquin "$velquin" --reference "$reference" --probe "$probe" --gifs "$gifs" \
    ${unconfined:+--unconfined "$unconfined"}

# shellcheck source=bench/harness.sh
source "$here/harness.sh"
# shellcheck source=bench/local.sh
source "$here/local.sh"
# shellcheck source=bench/far.sh
source "$here/far.sh"
# shellcheck source=bench/report.sh
source "$here/report.sh"

start_xvfb
# The GIF folders are on loopback: no proxy of the environment may stand in between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
make_site
serve_loopback
start_records

load=$(cut -d ' ' -f 1-3 /proc/loadavg)
run_startup_pairs
if [ -z "$startup_only" ]; then
    run_local_rows
    run_far_rows
fi
print_report
