#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes the README's picture of the picker window under Xvfb: docs/screenshot.png.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUIN_BUILD_TESTS=OFF
cmake --build build/run

xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -euo pipefail
    build/run/src/velquin &
    for _ in $(seq 100); do
        window=$(xdotool search --onlyvisible --name "^Norlap - Velquin\$" | head -n 1 || true)
        [ -n "$window" ] && break
        sleep 0.1
    done
    # Let the first frame settle before the picture is taken.
    sleep 1
    import -window "$window" docs/screenshot.png
    kill %1
'
echo "docs/screenshot.png written"
