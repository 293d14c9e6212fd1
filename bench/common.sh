# shellcheck shell=bash disable=SC2154
# SPDX-License-Identifier: MIT
# Sourced by bench/run.sh and bench/profile.sh, which set root, velquin, reference and probe.

build=$root/build/bench-release

die() {
    echo "$(basename "$0" .sh): $*" >&2
    exit 1
}

# Builds the given targets of the benchmark's Release build.
build_targets() {
    "$root/scripts/deps.sh" bench
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUIN_BUILD_TESTS=OFF \
        -DVELQUIN_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" -j 2 --target "$@"
}

# Builds the programs in Release, unless the first three were given.
build_programs() {
    [ -n "$velquin" ] && [ -n "$reference" ] && [ -n "$probe" ] && return
    build_targets velquin velquin-reference velquin-probe velquin-bench-gifs \
        velquin-fetch-unconfined
    velquin=$build/src/velquin
    reference=$build/bench/velquin-reference
    probe=$build/bench/velquin-probe
    gifs=$build/bench/velquin-bench-gifs
    unconfined=$build/bench/velquin-fetch-unconfined
}

# A network namespace of its own gives a run a private loopback, so the GIF folder's fixed port
# cannot clash with another copy of the program or a test serving it at the same time. A mount
# namespace of its own lets the run trust its test authority for https without touching the
# system's list (see trust_test_authority). Runs the script given, with its arguments, again
# inside them; returns there, with loopback up, or here when no namespace can be made.
isolate_network() {
    if [ -n "${VELQUIN_BENCH_NETNS:-}" ]; then
        ip link set lo up 2>/dev/null || busybox ip link set lo up
        return
    fi
    local host_mounts isolate
    host_mounts=$(readlink /proc/self/ns/mnt)
    for isolate in "unshare --net --mount --propagation private" \
        "unshare --net --mount --propagation private --map-root-user" \
        "unshare --net" "unshare --net --map-root-user"; do
        if $isolate true 2>/dev/null; then
            exec $isolate env VELQUIN_BENCH_NETNS=1 VELQUIN_BENCH_HOST_MOUNTS="$host_mounts" \
                bash "$@"
        fi
    done
    echo "bench: no private network namespace; sharing this machine's loopback" >&2
}

# A scratch folder, removed on exit with every process listed in children (and copied to the
# folder named by logs, when there is one), a private X server of 1280 x 1024 as DISPLAY,
# whose process is xserver, and no settings file.
start_xvfb() {
    tmp=$(mktemp -d)
    children=()
    trap cleanup EXIT
    # Xvfb picks a free display itself and writes its number to the given descriptor.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$tmp/display" \
        >"$tmp/xvfb.log" 2>&1 &
    xserver=$!
    children+=("$xserver")
    for _ in $(seq 100); do
        [ -s "$tmp/display" ] && break
        kill -0 "$xserver" 2>/dev/null || die "Xvfb did not start: $(cat "$tmp/xvfb.log")"
        sleep 0.1
    done
    [ -s "$tmp/display" ] || die "Xvfb did not start in 10 s"
    DISPLAY=:$(head -n 1 "$tmp/display")
    export DISPLAY
    export QT_QPA_PLATFORM=xcb
    unset WAYLAND_DISPLAY QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS
    # The programs run on the folder fixed by the build, whatever the user's settings file says.
    export XDG_CONFIG_HOME=$tmp/config
}

cleanup() {
    local pid
    for pid in "${children[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    [ -z "${logs:-}" ] || { mkdir -p "$logs" && cp -r "$tmp/." "$logs/"; }
    rm -rf "$tmp"
}
