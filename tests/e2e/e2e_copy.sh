# SPDX-License-Identifier: MIT
# Copying on the real X clipboard: another program reads exactly the tag, offered as text only;
# the disabled tick leaves the clipboard alone; the notice shows for three seconds. The one test
# of the folder fixed by the build: the program runs without arguments or settings file.
source "$(dirname "$0")/lib.sh"

clipboard() {
    # The trailing dot keeps a final line break visible to the comparison.
    xclip -o -selection clipboard "$@" 2>/dev/null
    echo .
}

start_window_manager
printf 'text from another program' | xclip -selection clipboard
run_velquin
window=$(wait_window "Norlap - Velquin")

# Before any selection the tick is disabled: a click on it copies nothing. The later selection
# is handled after that click, so once the marker shows, the click has been handled too.
click_at "$window" 528 272
read -r x y <<<"$(cell_centre 0)"
click_at "$window" "$x" "$y"
wait_pixel "$window" 10 10 "#FF0000"
[ "$(clipboard)" = "text from another program." ] || fail "the disabled tick changed the clipboard"

tag=$(bbcode_tag http://127.0.0.1:8642/ForumGif/Angel.gif)
clicked=$(date +%s%N)
click_at "$window" 528 272
for _ in $(seq 100); do
    [ "$(clipboard)" = "$tag." ] && break
    sleep 0.1
done
[ "$(clipboard)" = "$tag." ] || fail "clipboard holds '$(clipboard)', expected '$tag'"

targets=$(xclip -o -selection clipboard -t TARGETS)
while read -r target; do
    case "$target" in
    TIMESTAMP | TARGETS | MULTIPLE | SAVE_TARGETS | text/plain | "text/plain;charset=utf-8" | \
        UTF8_STRING | STRING | TEXT | COMPOUND_TEXT) ;;
    *) fail "the clipboard offers '$target', a format other than text" ;;
    esac
done <<<"$targets"
grep -qx UTF8_STRING <<<"$targets" || fail "no UTF8_STRING target among: $targets"

# The white notice panel shows at once and hides three seconds after the copy.
wait_pixel "$window" 470 290 "#FFFFFF"
wait_pixel "$window" 470 290 "#0000FF"
# Counted from before the click, so never less than the notice showed: it may hide late on a busy
# machine, never early.
shown_ms=$((($(date +%s%N) - clicked) / 1000000))
[ "$shown_ms" -ge 3000 ] && [ "$shown_ms" -le 6000 ] \
    || fail "the notice hid $shown_ms ms after the copy, expected 3000 or a little more"
# The clipboard keeps the tag after the notice hides.
[ "$(clipboard)" = "$tag." ] || fail "the tag left the clipboard with the notice"
echo "PASS: exact tag, text targets only, disabled tick inert, notice shown for ${shown_ms} ms"
