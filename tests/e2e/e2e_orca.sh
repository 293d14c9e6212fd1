# SPDX-License-Identifier: MIT
# What a blind user hears: Orca, the screen reader, runs on the picker in a private D-Bus session
# with its own accessibility bus, and speaks through speech-dispatcher into a file. Orca's own
# record of what it said (its "SPEECH OUTPUT:" lines) is checked after each key; with
# ORCA_TRANSCRIPT=FILE in the environment, the whole of it is kept there.
if [ -z "${E2E_IN_SESSION:-}" ]; then
    # Runs again inside a D-Bus session of its own, which starts the accessibility bus on demand.
    E2E_IN_SESSION=1 exec dbus-run-session -- bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"

# Orca and speech-dispatcher keep their settings, caches and sockets here, never in the user's.
export HOME=$E2E_TMP/home XDG_DATA_HOME=$E2E_TMP/data XDG_CACHE_HOME=$E2E_TMP/cache
export XDG_RUNTIME_DIR=$E2E_TMP/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME/speech-dispatcher/modules" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# speech-dispatcher, started by Orca, speaks with its generic module: each utterance is appended
# to a file, and any sound goes to ALSA's null device.
spoken=$E2E_TMP/spoken.txt
: >"$spoken"
cat >"$XDG_CONFIG_HOME/speech-dispatcher/speechd.conf" <<EOF
AddModule "generic" "sd_generic" "generic.conf"
DefaultModule generic
AudioOutputMethod "alsa"
AudioALSADevice "null"
LogDir "$E2E_TMP"
EOF
cat >"$XDG_CONFIG_HOME/speech-dispatcher/modules/generic.conf" <<EOF
GenericExecuteSynth "printf '%s\\\\n' \\'\$DATA\\' >>$spoken"
AddVoice "it" "MALE1" "it"
GenericLanguage "it" "it" "utf-8"
EOF

# Without the second emoticon's GIF, whose preview then fails.
serve_gif_folder_without Bad.gif

# Orca does not flush its debug file as it writes, unless the file is a terminal: so it writes
# to the pseudo-terminal of script, which copies each line to the log as it comes.
orca_log=$E2E_TMP/orca.log
script -f -q -e -c "orca --replace --debug-file=/dev/tty" "$orca_log" >/dev/null 2>&1 &
E2E_PIDS+=("$!")

# What Orca has said, one utterance a line, from the first after the mark on.
said() {
    sed -n "s/\r\$//; s/^.* - SPEECH OUTPUT: '\(.*\)'\({.*}\)\?\$/\1/p" "$orca_log" |
        tail -n +$(($1 + 1))
}
mark() {
    said 0 | wc -l
}
# Waits up to 20 s for Orca to say a line matching a pattern (grep -E) after the mark.
wait_said() {
    local from=$1 pattern=$2 reason=$3
    for _ in $(seq 200); do
        said "$from" | grep -Eq -- "$pattern" && return 0
        sleep 0.1
    done
    fail "$reason; Orca said: $(said "$from" | tr '\n' '|')"
}

wait_said 0 "^Screen reader on" "Orca did not start"
start_window_manager
start_velquin
window=$(wait_window "Norlap - Velquin")

# Presses a key in the picker; prints the mark after which Orca's answer to it comes.
key() {
    local from
    from=$(mark)
    xdotool key --clearmodifiers "$1"
    echo "$from"
}
# Fails when Orca said a line matching the pattern (grep -E) after the mark.
not_said() {
    local from=$1 pattern=$2 reason=$3
    ! said "$from" | grep -Eq -- "$pattern" ||
        fail "$reason; Orca said: $(said "$from" | tr '\n' '|')"
}
# Waits for the picker window to have the keyboard focus again.
wait_picker_focused() {
    for _ in $(seq 100); do
        [ "$(xdotool getwindowfocus)" = "$window" ] && return 0
        sleep 0.1
    done
    fail "the picker window does not have the focus"
}

# At start: the grid, its name and how to use it.
wait_said 0 "^Emoticon\.$" "the start does not name the grid"
wait_said 0 "^Frecce per scegliere, lettere per cercare, Invio per copiare, F1 per l'aiuto\.$" \
    "the start does not tell the keys"
wait_picker_focused

# Right selects the first emoticon: its caption, once, and no file name; its preview loads
# without a word more.
from=$(key Right)
wait_said "$from" "^Angelo\.$" "Right does not say the first caption"
wait_request "GET /ForumGif/Angel.gif" "the first preview was not asked for"
# Whatever Orca says of the key comes at once; the preview's answer comes while the Tab waits.
from_tab=$(key Tab)
wait_said "$from_tab" "^Anteprima image" "Tab does not reach the preview"
[ "$(said "$from" | head -n "$((from_tab - from))" | grep -c "^Angelo\.$")" = 1 ] ||
    fail "Right does not say 'Angelo' once: $(said "$from" | tr '\n' '|')"
not_said "$from" "\bAngel\b|anteprima\." "Right says the file name or of the preview"

# Back to the grid: the selected emoticon.
from=$(key shift+Tab)
wait_said "$from" "^Emoticon\.$" "Shift+Tab does not return to the grid"
wait_said "$from" "^Angelo\.$" "returning to the grid does not say the selected caption"

# The next emoticon's GIF is missing: its 404 is heard without another key.
from=$(key Right)
wait_said "$from" "^Contrario\.$" "Right does not say the second caption"
wait_said "$from" "Impossibile caricare l'anteprima\. Errore HTTP 404" "the failed preview is silent"

# Copying, twice: "COPIATO !" each time.
for copy in first second; do
    from=$(key Return)
    wait_said "$from" "COPIATO !" "the $copy copy is not announced"
done

# The help window opens with F1 and closes with Escape, back to the selected emoticon.
from=$(key F1)
wait_window "Velquin - Come Funziona \\?" >/dev/null
wait_said "$from" "ma è facilissimo ! chi se lo aspettava \?\?\? push button" \
    "the help window's button is not heard"
from=$(key Escape)
for _ in $(seq 100); do
    xdotool search --onlyvisible --name "^Velquin - Come Funziona \?\$" >/dev/null 2>&1 || break
    sleep 0.1
done
! xdotool search --onlyvisible --name "^Velquin - Come Funziona \?\$" >/dev/null 2>&1 ||
    fail "Escape does not close the help window"
wait_said "$from" "^Contrario\.$" "closing the help does not return to the selected caption"

# And speech-dispatcher got it all through its module.
grep -q "COPIATO" "$spoken" || fail "speech-dispatcher did not speak: $(cat "$spoken")"
kill -0 "$VELQUIN_PID" || fail "the program ended"
said 0 >"${ORCA_TRANSCRIPT:-/dev/null}"
