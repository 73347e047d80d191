#!/usr/bin/env bash
# The window's height after start-up, on a private X server with every core kept busy: each start
# has a fresh, empty home (no settings, no caches), so nothing is read the same way twice. A start
# without load tells the height the window settles at; every loaded start must end at that height,
# and no start may ever size the window beyond the screen.
#   startup_height_test.sh INSTALLER [STARTS]
set -u
installer=$1
starts=${2:-8}
here=$(cd "$(dirname "$0")" && pwd)
failures=0 checks=0
loaders=()

scratch=$(mktemp -d "${TMPDIR:-/tmp}/brackmoor-height.XXXXXX")
cleanup() {
    [ -n "${installer_pid:-}" ] && kill "$installer_pid" 2>/dev/null
    [ ${#loaders[@]} -gt 0 ] && kill "${loaders[@]}" 2>/dev/null
    stop_x
    rm -rf "$scratch"
}
trap cleanup EXIT
# shellcheck source=tests/e2e/x11.sh
. "$here/x11.sh"

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
abort() {
    echo "FAIL: $*"
    exit 1
}

start_x || abort "no X server"
screen_height=$(xdotool getdisplaygeometry 2>/dev/null | awk '{ print $2 }')
[ -n "$screen_height" ] || abort "no screen size from the X server"

# Every line carries the seconds since the installer started, so that the re-checks after the
# show can be told apart.
export QT_MESSAGE_PATTERN='%{time process} %{message}'
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME

# start_once N: one start with the fresh home N; sets $height (the window's height on the X server
# once the last re-check after the show has run) and $log.
start_once() {
    local home="$scratch/home$1"
    log="$scratch/installer$1.log"
    height=""
    mkdir -m 0700 "$home"
    HOME="$home" "$installer" >/dev/null 2>"$log" &
    installer_pid=$!
    local tries=0 shown="" window=""
    # The last of the show's re-checks comes half a second after the show; its fit is logged.
    while [ $tries -lt 1200 ]; do
        kill -0 "$installer_pid" 2>/dev/null || break
        shown=${shown:-$(awk '/showEvent - initial window size/ { print $1; exit }' "$log")}
        if [ -n "$shown" ] && awk -v after="$shown" \
            '/adjustHeightToContent - / && $1 >= after + 0.5 { found = 1; exit } END { exit !found }' "$log"; then
            window=$(xdotool search --onlyvisible --pid "$installer_pid" 2>/dev/null | head -n1)
            [ -n "$window" ] && break
        fi
        sleep 0.05
        tries=$((tries + 1))
    done
    if [ -n "$window" ]; then
        # shellcheck disable=SC2034 # set together by getwindowgeometry
        local X Y WIDTH HEIGHT SCREEN WINDOW
        eval "$(xdotool getwindowgeometry --shell "$window")"
        height=$HEIGHT
    fi
    kill "$installer_pid" 2>/dev/null
    wait "$installer_pid" 2>/dev/null
    installer_pid=""
    rm -rf "$home"
}

# check_start N DESCRIPTION: the start's window ended at $normal and never left the screen.
check_start() {
    checks=$((checks + 1))
    if [ -z "$height" ]; then
        fail "$2: no window, or its re-checks never ran: $(tail -n 5 "$log")"
        return
    fi
    local tallest last
    tallest=$(grep -o "resizeEvent - new size: [0-9]* x [0-9]*" "$log" | awk '{ if ($NF > max) max = $NF } END { print max + 0 }')
    last=$(grep -o "resizeEvent - new size: [0-9]* x [0-9]*" "$log" | tail -n1 | awk '{ print $NF }')
    checks=$((checks + 1))
    [ "$tallest" -le "$screen_height" ] || fail "$2: the window was made $tallest high on a screen of $screen_height"
    checks=$((checks + 1))
    if [ "$height" != "$normal" ] || [ "$last" != "$normal" ]; then
        fail "$2: the window ended $height high on the screen (last resize to ${last:-?}), not $normal: $(grep -o 'resizeEvent - new size: [0-9]* x [0-9]*' "$log" | tr '\n' ' ')"
    fi
}

start_once 0
[ -n "$height" ] || abort "the start without load showed no window: $(tail -n 20 "$log")"
normal=$height
[ "$normal" -le "$screen_height" ] || abort "the start without load made the window $normal high"

for _ in $(seq "$(nproc)"); do
    (while :; do :; done) &
    loaders+=($!)
done
for start in $(seq "$starts"); do
    start_once "$start"
    check_start "$start" "start $start under load"
done

echo "startup height: $((checks - failures)) passed, $failures failed (normal height $normal)"
[ "$failures" -eq 0 ]
