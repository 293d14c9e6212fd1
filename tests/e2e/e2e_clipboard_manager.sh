# SPDX-License-Identifier: MIT
# With a clipboard manager running, the copied tag is still there after the program ends.
source "$(dirname "$0")/lib.sh"

start_window_manager
# The manager keeps its history in a private home, so the test can see when it took the tag.
manager_home=$E2E_TMP/manager
mkdir -p "$manager_home/config/parcellite"
printf '[rc]\nsave_history=true\nrestore_empty=true\n' >"$manager_home/config/parcellite/parcelliterc"
HOME=$manager_home XDG_CONFIG_HOME=$manager_home/config XDG_DATA_HOME=$manager_home/data \
    parcellite -n >"$E2E_TMP/parcellite.log" 2>&1 &
E2E_PIDS+=("$!")
start_velquin
window=$(wait_window "Norlap - Velquin")

read -r x y <<<"$(cell_centre 29)"
click_at "$window" "$x" "$y"
wait_pixel "$window" $((8 + 9 * 48 + 2)) $((8 + 2 * 48 + 2)) "#FF0000"
click_at "$window" 528 272

tag=$(bbcode_tag "${GIF_FOLDER_URL}jingle.gif")
for _ in $(seq 100); do
    [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$tag" ] && break
    sleep 0.1
done
[ "$(xclip -o -selection clipboard)" = "$tag" ] || fail "the tag did not reach the clipboard"
for _ in $(seq 100); do
    grep -qsF "$tag" "$manager_home/data/parcellite/history" && break
    sleep 0.1
done
grep -qsF "$tag" "$manager_home/data/parcellite/history" || fail "the clipboard manager never saw the tag"

close_window "$window"
wait_exit "$VELQUIN_PID"
for _ in $(seq 50); do
    [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$tag" ] && break
    sleep 0.1
done
[ "$(xclip -o -selection clipboard 2>/dev/null)" = "$tag" ] \
    || fail "the tag was lost when the program ended"
echo "PASS: the clipboard manager keeps the tag after the window closed"
