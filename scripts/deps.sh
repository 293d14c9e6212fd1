#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that a task needs, when they are missing.
# Usage: scripts/deps.sh build|run|package|test|bench|artwork ...
set -euo pipefail

build=(cmake ninja-build g++ qt6-base-dev libgl-dev libcurl4-openssl-dev libssl-dev libseccomp-dev libgif-dev)
run=("${build[@]}" fonts-liberation busybox)
# CPack's Debian generator reads the binary's library needs with dpkg-shlibdeps and file.
# lintian judges the package as Debian's archive would.
package=("${build[@]}" dpkg-dev file lintian)
test=("${run[@]}" "${package[@]}" xvfb xauth xdotool xclip x11-utils openbox wmctrl clang-format
      imagemagick parcellite desktop-file-utils appstream weston wl-clipboard qt6-wayland
      libx11-dev libxtst-dev libxdamage-dev
      python3 openssl zlib1g-dev iproute2 util-linux
      # The accessibility test: a private D-Bus session, the AT-SPI bus and its Python client.
      dbus dbus-x11 at-spi2-core python3-pyatspi
      # The screen-reader test: Orca itself, speaking through speech-dispatcher.
      orca speech-dispatcher
      # The drag-and-drop test: a GTK 3 text field of another toolkit to drop into.
      python3-gi gir1.2-gtk-3.0
      # The GIF fuzzer: clang's libFuzzer and sanitizers.
      clang libclang-rt-14-dev
      # The GIF corpus test: real GIFs that nobody here made, and two decoders that read them
      # as tolerantly as browsers do.
      pidgin-themes famfamfam-flag-gif python3-pil gifsicle)
# The benchmark (bench/run.sh); perf and callgrind find where its time goes.
bench=("${test[@]}" linux-perf valgrind)
artwork=(python3-pil fonts-noto-color-emoji)

wanted=()
for task in "$@"; do
    case "$task" in
    build) wanted+=("${build[@]}") ;;
    run) wanted+=("${run[@]}") ;;
    package) wanted+=("${package[@]}") ;;
    test) wanted+=("${test[@]}") ;;
    bench) wanted+=("${bench[@]}") ;;
    artwork) wanted+=("${artwork[@]}") ;;
    *) echo "deps.sh: unknown task '$task'" >&2; exit 2 ;;
    esac
done

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
