# SPDX-License-Identifier: MIT
# The picker through a screen reader's eyes: a private D-Bus session with its own accessibility
# bus, and a script that walks the tree and presses through AT-SPI (tests/e2e/accessibility.py).
if [ -z "${E2E_IN_SESSION:-}" ]; then
    # Runs again inside a D-Bus session of its own, which starts the accessibility bus on demand.
    E2E_IN_SESSION=1 exec dbus-run-session -- bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
# Qt serves the bus without waiting for a screen reader to ask for it.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

printf 'text from another program' | xclip -selection clipboard
start_window_manager
# Without the last emoticon's GIF, whose preview then fails.
serve_gif_folder_without Yes.gif
# The script listens for events before the program starts, so the program knows of it from
# its first moment on the bus rather than from a later notice that could come too late.
listening=$E2E_TMP/listening
/usr/bin/python3 "$(dirname "$0")/accessibility.py" "$(bbcode_tag "${GIF_FOLDER_URL}Kiss.gif")" \
    "$listening" &
walker=$!
for _ in $(seq 200); do
    [ -e "$listening" ] && break
    kill -0 "$walker" 2>/dev/null || break
    sleep 0.1
done
[ -e "$listening" ] || fail "the accessibility script did not start listening"
start_velquin
wait_window "Norlap - Velquin" >/dev/null
wait "$walker" || fail "the walk through the accessibility tree failed"
kill -0 "$VELQUIN_PID" || fail "the program ended"
