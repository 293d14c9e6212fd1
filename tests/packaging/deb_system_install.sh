#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CHANGES THIS SYSTEM: builds the Debian package, installs it with apt-get, starts the program
# from the installed desktop entry and removes the package again. Needs root and must run
# under an X server (xvfb-run -a). Refuses to run if a velquin package is already installed.
# Usage: deb_system_install.sh <build dir>
set -euo pipefail
BUILD=${1:?build dir}
source "$(dirname "$0")/../e2e/lib.sh" /usr/bin/velquin

[ "$(id -u)" -eq 0 ] || fail "must run as root"
if [ "$(dpkg-query -W -f='${Status}' velquin 2>/dev/null || true)" = "install ok installed" ]; then
    fail "a velquin package is already installed; not touching it"
fi
cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$E2E_TMP/out" >/dev/null
deb=$(echo "$E2E_TMP"/out/velquin_*.deb)
removed() {
    dpkg-query -W velquin >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq velquin >/dev/null
    return 0
}
trap 'removed; cleanup' EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null

desktop=/usr/share/applications/org.norlap.Velquin.desktop
dpkg -L velquin | grep -qx "$desktop" || fail "the package did not install $desktop"
read -r -a command <<<"$(sed -n 's/^Exec=//p' "$desktop")"
start_window_manager
"${command[@]}" >"$E2E_TMP/velquin.log" 2>&1 &
VELQUIN_PID=$!
E2E_PIDS+=("$VELQUIN_PID")
window=$(wait_window "Norlap - Velquin")
[ "$(readlink "/proc/$VELQUIN_PID/exe")" = /usr/bin/velquin ] || fail "not the installed program"
close_window "$window"
wait_exit "$VELQUIN_PID"
removed
dpkg-query -W -f='${Status}' velquin 2>/dev/null | grep -q ' installed' &&
    fail "the package is still installed"
[ ! -e /usr/bin/velquin ] || fail "/usr/bin/velquin is left behind"
echo "PASS: the package installs, starts from its desktop entry and removes cleanly"
