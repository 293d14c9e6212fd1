#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix, validates the desktop entry and the AppStream
# metadata, checks the layout, then starts the installed program the way a desktop does:
# through the Exec line of its desktop entry. Runs under its own X server (xvfb-run -a).
# Usage: install_layout.sh <build dir> <source dir>
set -euo pipefail
BUILD=${1:?build dir}
SOURCE=${2:?source dir}
source "$(dirname "$0")/../e2e/lib.sh" "$BUILD/src/velquin"

APP_ID=org.norlap.Velquin
PREFIX=$E2E_TMP/prefix
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null

desktop=$PREFIX/share/applications/$APP_ID.desktop
metainfo=$PREFIX/share/metainfo/$APP_ID.metainfo.xml
[ -x "$PREFIX/bin/velquin" ] || fail "bin/velquin is missing or not executable"
fetcher=$PREFIX/libexec/velquin/velquin-fetch
[ -x "$fetcher" ] || fail "libexec/velquin/velquin-fetch is missing or not executable"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects $metainfo"

# The desktop entry, the metadata and the theme icon must name each other.
entry() { sed -n "s/^$1=//p" "$desktop"; }
grep -q "<launchable type=\"desktop-id\">$APP_ID.desktop</launchable>" "$metainfo" ||
    fail "the metadata does not launch $APP_ID.desktop"
grep -q "<id>$APP_ID</id>" "$metainfo" || fail "the metadata id is not $APP_ID"
grep -Eq '<release version="[0-9.]+"' "$metainfo" || fail "the metadata has no release"
grep -Eq '<image[^>]*>https://[^<]+</image>' "$metainfo" || fail "no https screenshot"
[ "$(entry Icon)" = "$APP_ID" ] || fail "Icon is '$(entry Icon)', expected $APP_ID"
[ "$(entry Categories)" = "Utility;" ] || fail "Categories is '$(entry Categories)'"
for size in 16 32 48 64 256; do
    icon=$PREFIX/share/icons/hicolor/${size}x${size}/apps/$APP_ID.png
    [ -f "$icon" ] || fail "no ${size}px theme icon"
    file -b "$icon" | grep -q "^PNG image data, $size x $size," ||
        fail "the ${size}px theme icon is $(file -b "$icon")"
done

# The folder a deployer uploads: every emoticon GIF, unchanged, and nothing else.
gifs=$PREFIX/share/velquin/ForumGif
[ "$(find "$gifs" -type f | wc -l)" -eq 51 ] || fail "ForumGif holds $(find "$gifs" -type f | wc -l) files"
for gif in "$gifs"/*; do
    file -b "$gif" | grep -q "^GIF image data" || fail "$gif is not a GIF"
    cmp -s "$gif" "$SOURCE/assets/ForumGif/${gif##*/}" || fail "$gif differs from the artwork"
done
[ -f "$PREFIX/share/doc/velquin/LICENSE-artwork.md" ] || fail "the artwork licence is missing"
[ -f "$PREFIX/share/doc/velquin/copyright" ] || fail "the copyright file is missing"

# Start it from the desktop entry, with only the installed bin/ added to PATH.
read -r -a command <<<"$(entry Exec)"
[ "$(entry TryExec)" = "${command[0]}" ] || fail "TryExec and Exec name different programs"
start_window_manager
PATH=$PREFIX/bin:$PATH "${command[@]}" >"$E2E_TMP/velquin.log" 2>&1 &
VELQUIN_PID=$!
E2E_PIDS+=("$VELQUIN_PID")
window=$(wait_window "Norlap - Velquin")
[ "$(readlink "/proc/$VELQUIN_PID/exe")" = "$PREFIX/bin/velquin" ] ||
    fail "the desktop entry started $(readlink "/proc/$VELQUIN_PID/exe")"
# Once the window is up, the installed program starts the installed fetcher.
fetcher_started() {
    local child
    for child in $(cat "/proc/$VELQUIN_PID/task/"*/children 2>/dev/null); do
        [ "$(readlink "/proc/$child/exe")" = "$fetcher" ] && return 0
    done
    return 1
}
for _ in $(seq 100); do
    fetcher_started && break
    sleep 0.1
done
fetcher_started || fail "the installed program did not start $fetcher"
# Task bars group the window with its entry by WM_CLASS.
wm_class=$(xprop -id "$window" WM_CLASS)
[[ "$wm_class" == *"\"$(entry StartupWMClass)\""* ]] ||
    fail "WM_CLASS is '$wm_class', the entry says StartupWMClass=$(entry StartupWMClass)"
close_window "$window"
wait_exit "$VELQUIN_PID"
echo "PASS: installed layout valid, and the desktop entry starts the installed program"
