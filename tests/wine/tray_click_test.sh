#!/usr/bin/env bash
# The program as a user meets it, on Wine's own notification area, with a real mouse.
#   menu_close  start -> the block is in the hosts file -> the icon shows at the bottom
#               right, then the start balloon -> a right click on the icon opens the
#               menu -> a left click on "Close" -> the block is gone -> exit status 0
#   drawn_icon  without cat.ico the tray shows the drawn icon, a green disc on black;
#               then closed the same way
# Usage: tray_click_test.sh CASE PREFIX PROGRAM RESOURCES SCREENSHOT_DIR WINDOW_RECT
# PREFIX is a "desktop" prefix whose display is up (wine-prefix up). WINDOW_RECT is the
# helper that says where the menu and the balloon are: the test finds them by their
# windows, so that it does not depend on the fonts they are drawn with.
set -euo pipefail

case_name=$1
prefix=$(realpath -m "$2")
program=$3
resources=$4
screenshots=$5
window_rect=$6
tool=$(cd "$(dirname "$0")" && pwd)/wine-prefix
source "$(dirname "$0")/test-support.sh"

[[ -f $prefix.display ]] || { echo "no display for $prefix: run wine-prefix up first" >&2; exit 2; }
export DISPLAY
DISPLAY=$(<"$prefix.display")

# Where Wine's virtual desktop (1024x768, from wine-prefix) puts our icon.
icon_x=1012 icon_y=758
icon_area=24x24+1000+746
# The colour of the menu item under the pointer.
highlight_rgb=(48 150 250)

hosts=$prefix/drive_c/windows/system32/drivers/etc/hosts
original_hosts=$'127.0.0.1 localhost\r\n'
work=$(mktemp -d "${TMPDIR:-/tmp}/hq-tray-click.XXXXXX")
keep_hosts

show_failure() {
    if [[ -f $work/HalvaneQuindle/debug_log.txt ]]; then
        echo "--- debug_log.txt" >&2
        cat "$work/HalvaneQuindle/debug_log.txt" >&2
    fi
    if [[ -s $work/window_rect.log ]]; then
        echo "--- window_rect" >&2
        cat "$work/window_rect.log" >&2
    fi
    if [[ -f $work/last.png ]]; then
        mkdir -p "$screenshots"
        cp "$work/last.png" "$screenshots/tray_click_${case_name}_failure.png"
        echo "last screenshot: $screenshots/tray_click_${case_name}_failure.png" >&2
    fi
}

screenshot() {
    import -window root "$work/last.png"
}

# pixels GEOMETRY: the pixels of an area of the last screenshot, one "R G B" a line.
pixels() {
    convert "$work/last.png" -crop "$1" +repage -depth 8 txt:- |
        sed -nE 's/^[^(]*\(([0-9]+),([0-9]+),([0-9]+).*/\1 \2 \3/p'
}

# count_near GEOMETRY R G B TOLERANCE: how many pixels of the area lie within
# TOLERANCE of the colour on every channel.
count_near() {
    pixels "$1" | awk -v r="$2" -v g="$3" -v b="$4" -v t="$5" '
        function near(a, c) { return a - c <= t && c - a <= t }
        near($1, r) && near($2, g) && near($3, b) { n++ }
        END { print n + 0 }'
}

# find_window menu|balloon: the place of the visible window of that kind, as
# window_left, window_top, window_right and window_bottom; fails when none shows.
find_window() {
    "$tool" run "$prefix" "$window_rect" "$1" >"$work/window.txt" 2>>"$work/window_rect.log" ||
        return 1
    read -r window_left window_top window_right window_bottom < <(tr -d '\r' <"$work/window.txt")
}

# The last found window as an ImageMagick geometry.
window_area() {
    echo "$((window_right - window_left))x$((window_bottom - window_top))+$window_left+$window_top"
}

# rgb X Y: the colour of one pixel as "R G B".
rgb() {
    pixels "1x1+$1+$2"
}

log_has() {
    grep -qF "$1" "$work/HalvaneQuindle/debug_log.txt" 2>/dev/null
}

hosts_has_block() {
    grep -qF '### HALVANE AD BLOCK START ###' "$hosts" && grep -qF '### HALVANE AD BLOCK END ###' "$hosts"
}

# The taskbar's white around the icon's place, and something else in it. (Without
# icons there may be no taskbar there at all, only the desktop's blue.)
icon_shown() {
    screenshot
    local white
    white=$(count_near "$icon_area" 255 255 255 8)
    ((white >= 100 && white <= 24 * 24 - 100))
}

# A balloon whose window reaches down to the icon, from above.
balloon_shown() {
    find_window balloon || return 1
    screenshot
    ((window_left < icon_x && icon_x < window_right && window_top < icon_y &&
        window_bottom <= icon_y + 12))
}

# The menu is open above the icon.
menu_shown() {
    find_window menu || return 1
    ((window_left < icon_x && window_bottom <= icon_y))
}

# The menu's one item, "Close", is under the pointer: drawn in the selection colour
# over much of the menu's window.
close_item_highlighted() {
    screenshot
    local area=$(((window_right - window_left) * (window_bottom - window_top)))
    (($(count_near "$(window_area)" "${highlight_rgb[@]}" 30) * 4 >= area))
}

program_ended() {
    ! kill -0 "$pid" 2>/dev/null
}

# A fresh program folder with the exe and the named data files.
install() {
    mkdir -p "$work/HalvaneQuindle"
    cp "$program" "$work/HalvaneQuindle/"
    local name
    for name in "$@"; do
        cp "$resources/$name" "$work/HalvaneQuindle/"
    done
}

start_program() {
    printf '%s' "$original_hosts" >"$hosts"
    xdotool mousemove 500 300 # away from the tray: no tooltip over the icon
    # Output to a file: a pipe would be held open by the prefix's own processes.
    "$tool" run "$prefix" "$work/HalvaneQuindle/HalvaneQuindle.exe" >"$work/wine.log" 2>&1 &
    pid=$!
}

# A real right click on the icon, then a real left click on "Close", in the middle of
# the menu's window (its only item). The first click can land on a balloon that is
# still showing, and then no menu opens: after a while without one, click again. Each
# poll starts a Wine process, which a loaded machine makes slow: the limits are
# generous, and only the menu ends a wait early.
close_through_menu() {
    local deadline=$((SECONDS + 150)) attempt clicked
    for ((attempt = 1; ; attempt++)); do
        xdotool mousemove "$icon_x" "$icon_y"
        sleep 0.3
        xdotool mousedown 3
        xdotool mouseup 3
        clicked=$SECONDS
        until menu_shown || ((SECONDS > clicked + 30)); do
            sleep 0.25
        done
        menu_shown && break
        ((SECONDS < deadline)) || fail "the icon's menu did not open"
        echo "attempt $attempt: no menu opened within 30 s, trying again" >&2
        xdotool key Escape
    done
    xdotool mousemove "$(((window_left + window_right) / 2))" "$(((window_top + window_bottom) / 2))"
    wait_for 60 "highlight of the menu's item under the pointer" close_item_highlighted
    [[ -n ${1:-} ]] && cp "$work/last.png" "$1"
    xdotool mousedown 1
    xdotool mouseup 1
}

expect_clean_exit() {
    wait_for 60 "end of the program after Close" program_ended
    local status=0
    wait "$pid" || status=$?
    pid=
    ((status == 0)) || fail "exit status $status after Close"
    printf '%s' "$original_hosts" >"$work/hosts.expected"
    cmp -s "$hosts" "$work/hosts.expected" || fail "hosts after Close: $(od -c "$hosts" | head -20)"
}

mkdir -p "$screenshots"
rm -f "$screenshots/tray_click_${case_name}_failure.png"
case $case_name in
menu_close)
    install ad_hosts.txt cat.ico
    start_program
    wait_for 60 '"Update completed successfully." in the debug log' log_has "Update completed successfully."
    hosts_has_block || fail "no block in the hosts file after the update"
    wait_for 30 "icon at the bottom right" icon_shown
    # The start notice comes two seconds after start, and Wine shows a balloon a while
    # after it is asked for one.
    sleep 2.5
    wait_for 30 "start balloon above the icon" balloon_shown
    cp "$work/last.png" "$screenshots/tray_balloon.png"
    close_through_menu "$screenshots/tray_menu.png"
    expect_clean_exit
    ;;
drawn_icon)
    install ad_hosts.txt
    start_program
    wait_for 60 "icon at the bottom right" icon_shown
    cp "$work/last.png" "$screenshots/tray_drawn_icon.png"
    green=$(count_near "$icon_area" 29 185 84 24) # #1DB954
    black=$(count_near "$icon_area" 0 0 0 24)
    read -r red_c green_c blue_c <<<"$(rgb "$icon_x" "$icon_y")"
    echo "icon area: $green green pixels, $black black pixels; centre $red_c $green_c $blue_c"
    ((green >= 20)) || fail "no green disc in the tray icon ($green green pixels)"
    ((black >= 20)) || fail "no black in the tray icon ($black black pixels)"
    ((green_c > 150 && red_c < 80 && blue_c < 120)) || fail "the icon's centre is not green: $red_c $green_c $blue_c"
    close_through_menu
    expect_clean_exit
    ;;
*)
    echo "unknown case: $case_name" >&2
    exit 2
    ;;
esac
echo "PASS: $case_name"
