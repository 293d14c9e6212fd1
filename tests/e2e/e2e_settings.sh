# SPDX-License-Identifier: MIT
# The settings file $XDG_CONFIG_HOME/norlap/velquin.conf chooses the GIF folder when the command
# line does not: the copied tag and the preview use it. A refused address is told in a message
# box and the build's folder is used; a missing or unreadable file is silently the build's folder.
# The program never writes the file.
source "$(dirname "$0")/lib.sh"

built_in=http://127.0.0.1:8642/ForumGif/
# Never served: the copied tag is what counts, and nothing leaves loopback.
other=http://127.0.0.1:1/other/ForumGif/
settings=$XDG_CONFIG_HOME/norlap/velquin.conf
notice="Velquin - Impostazioni"

clipboard() {
    xclip -o -selection clipboard 2>/dev/null || true
}

# Lays out the settings: "none", "unreadable" or the value of GifFolderUrl.
write_settings() {
    rm -rf "$XDG_CONFIG_HOME"
    mkdir -p "$(dirname "$settings")"
    case $1 in
    none) ;;
    # A folder in the file's place cannot be read, not even by root.
    unreadable) mkdir "$settings" ;;
    *) printf '[General]\nGifFolderUrl=%s\n' "$1" >"$settings" ;;
    esac
}

# The names and contents in the settings folder.
settings_state() {
    (find "$XDG_CONFIG_HOME" | sort && find "$XDG_CONFIG_HOME" -type f -exec cat {} +) | md5sum
}

# check NAME SETTINGS EXPECTED_FOLDER NOTICE(yes|no) [ARGUMENTS...]
check() {
    local name=$1 setting=$2 folder=$3 expect_notice=$4 picker box before tag
    shift 4
    write_settings "$setting"
    before=$(settings_state)
    printf 'text from another program' | xclip -selection clipboard

    run_velquin "$@"
    picker=$(wait_window "Norlap - Velquin")
    if [ "$expect_notice" = yes ]; then
        box=$(wait_window "$notice")
        xdotool windowactivate --sync "$box" key Return
        for _ in $(seq 100); do
            xdotool search --onlyvisible --name "^$notice\$" >/dev/null 2>&1 || break
            sleep 0.1
        done
    fi
    # Without a notice the picker takes clicks at once; with one, once it is closed.
    read -r x y <<<"$(cell_centre 0)"
    click_at "$picker" "$x" "$y"
    wait_pixel "$picker" 10 10 "#FF0000"
    click_at "$picker" 528 272
    tag=$(bbcode_tag "${folder}Angel.gif")
    for _ in $(seq 100); do
        [ "$(clipboard)" = "$tag" ] && break
        sleep 0.1
    done
    [ "$(clipboard)" = "$tag" ] ||
        fail "$name: the clipboard holds '$(clipboard)', expected the tag in $folder"
    ! xdotool search --onlyvisible --name "^$notice\$" >/dev/null 2>&1 ||
        fail "$name: a settings notice is showing"

    close_window "$picker"
    wait_exit "$VELQUIN_PID"
    [ "$(settings_state)" = "$before" ] || fail "$name: the settings folder changed"
    echo "ok: $name"
}

start_window_manager
serve_gif_folder

check "a valid setting" "$GIF_FOLDER_URL" "$GIF_FOLDER_URL" no
wait_request "GET /ForumGif/Angel.gif" \
    "the preview did not load from the folder of the settings file"

check "a refused setting" "ftp://my.forum/ForumGif/" "$built_in" yes
check "no settings file" none "$built_in" no
check "an unreadable settings file" unreadable "$built_in" no
check "the command line before the setting" "$GIF_FOLDER_URL" "$other" no --gif-folder "$other"
echo "PASS: the settings file chooses the folder, and a refused or missing one leaves the build's"
