#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Velquin, serves the bundled GIF folder on loopback while it runs, and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "velquin: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); run it from a desktop session." >&2
    exit 1
fi

scripts/deps.sh run
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUIN_BUILD_TESTS=OFF
cmake --build build/run

# The default build points at http://127.0.0.1:8642/ForumGif/; busybox's httpd serves it.
busybox httpd -f -p 127.0.0.1:8642 -h assets &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
build/run/src/velquin
