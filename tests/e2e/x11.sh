# shellcheck shell=bash
# Shared by the end-to-end test and the screenshot script (sourced, not run): a private X server,
# recording stand-ins for the desktop and elevation tools, and the installer window on screen.
# The caller sets $scratch (a private directory) before calling anything here.
# shellcheck disable=SC2154 # scratch comes from the caller

# start_x: starts Xvfb on a free display and exports DISPLAY; no window manager is needed.
start_x() {
    local fd_file="$scratch/display"
    # A second server must not be taken for ready on the first one's number: the background
    # start truncates the file only after this shell has gone on to wait for it.
    rm -f "$fd_file"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fd_file" 2>"$scratch/xvfb.log" &
    xvfb_pid=$!
    local tries=0
    while [ ! -s "$fd_file" ] && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
    if [ ! -s "$fd_file" ]; then
        echo "Xvfb did not start: $(cat "$scratch/xvfb.log")" >&2
        return 1
    fi
    DISPLAY=":$(head -n1 "$fd_file")"
    export DISPLAY
    export QT_QPA_PLATFORM=xcb
}

stop_x() {
    [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
}

# install_standins: tools the installer runs by name record "name args..." in $standin_log and
# succeed; the icon-cache tool waits while $hold_file exists, so a run can be caught in progress.
# Elevation tools refuse. The Nautilus extension directory and /usr/local go below $system_root.
install_standins() {
    standin_bin="$scratch/standins"
    standin_log="$scratch/standins.log"
    hold_file="$scratch/hold"
    system_root="$scratch/root"
    mkdir -p "$standin_bin" "$system_root"
    : >"$standin_log"
    local tool
    for tool in gtk-update-icon-cache update-desktop-database update-mime-database killall \
        pkexec gksu kdesudo sudo xterm; do
        # shellcheck disable=SC2016 # the stand-in expands these, not this script
        {
            printf '#!/bin/sh\n{ printf %%s %s; for a in "$@"; do printf " %%s" "$a"; done; echo; } >>"$STANDIN_LOG"\n' "$tool"
            case "$tool" in
                gtk-update-icon-cache) echo 'while [ -e "$STANDIN_HOLD" ]; do sleep 0.02; done' ;;
                pkexec | gksu | kdesudo | sudo | xterm) echo 'exit 1' ;;
            esac
        } >"$standin_bin/$tool"
        chmod 0755 "$standin_bin/$tool"
    done
    export PATH="$standin_bin:$PATH"
    export STANDIN_LOG="$standin_log" STANDIN_HOLD="$hold_file"
    export BRACKMOOR_TEST_SYSTEM_ROOT="$system_root"
}

# start_installer INSTALLER ARGS...: starts it in the background (stderr in $scratch/installer.log),
# waits for its window and sets $installer_pid and $window.
start_installer() {
    launch_installer "$@" && return 0
    # On a loaded machine the private X server has now and then refused the installer's connection
    # while it ran: that start gets one more try on a new server; anything else fails at once.
    grep -q "could not connect to display" "$installer_log" || return 1
    echo "note: $DISPLAY refused the installer's connection; X server: $(tail -n 5 "$scratch/xvfb.log")" >&2
    stop_x
    start_x || return 1
    launch_installer "$@"
}

launch_installer() {
    local program=$1
    shift
    installer_log="$scratch/installer.log"
    "$program" "$@" >"$scratch/installer.out" 2>"$installer_log" &
    installer_pid=$!
    window=""
    local tries=0
    while [ -z "$window" ] && [ $tries -lt 600 ]; do
        if ! kill -0 "$installer_pid" 2>/dev/null; then
            echo "the installer ended before showing its window: $(tail -n 20 "$installer_log")" >&2
            return 1
        fi
        window=$(xdotool search --onlyvisible --pid "$installer_pid" 2>/dev/null | head -n1)
        [ -n "$window" ] || sleep 0.05
        tries=$((tries + 1))
    done
    if [ -z "$window" ]; then
        echo "no window of the installer appeared" >&2
        return 1
    fi
    # The height follows the content on a few timers after showing (the last after 500 ms).
    settle
}

settle() { sleep 0.9; }

# wait_for_log TEXT [SECONDS]: waits until the installer's stderr holds TEXT.
wait_for_log() {
    local text=$1 limit=$((${2:-60} * 20)) tries=0
    while ! grep -qF -- "$text" "$installer_log"; do
        tries=$((tries + 1))
        if [ $tries -ge $limit ]; then
            echo "timed out waiting for \"$text\" in the installer's output" >&2
            return 1
        fi
        sleep 0.05
    done
}

# wait_for_call NAME [SECONDS]: waits until the stand-in NAME has been called.
wait_for_call() {
    local name=$1 limit=$((${2:-60} * 20)) tries=0
    while ! grep -q "^$name\( \|$\)" "$standin_log"; do
        tries=$((tries + 1))
        if [ $tries -ge $limit ]; then
            echo "timed out waiting for a call of $name" >&2
            return 1
        fi
        sleep 0.05
    done
}

# click_primary: a real pointer click on the dialog's primary button. The button is found in the
# window's picture: below the banner, the first pixel of its blue (#2196F3) down the middle column
# (it sits alone and centred in its row) is its top edge; the click goes 8 pixels below that.
click_primary() {
    # shellcheck disable=SC2034 # set together by getwindowgeometry
    local X Y WIDTH HEIGHT SCREEN WINDOW top
    xdotool mousemove --sync 0 0 # no hover colours in the picture
    eval "$(xdotool getwindowgeometry --shell "$window")"
    import -window "$window" "$scratch/locate.png"
    top=$(convert "$scratch/locate.png" -crop "1x${HEIGHT}+$((WIDTH / 2))+0" +repage -depth 8 txt:- |
        awk -F'[,: ]+' '/^[0-9]/ {
                colour = $0; sub(/.*#/, "", colour); colour = substr(colour, 1, 6)
                if (colour == "FFFFFF") below_banner = 1
                else if (below_banner && colour == "2196F3") { print $2; exit }
            }')
    if [ -z "$top" ]; then
        echo "no primary button in the window's picture" >&2
        return 1
    fi
    xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + top + 8)) click 1
    xdotool mousemove --sync 0 0
}

# shoot FILE: the window's picture.
shoot() {
    import -window "$window" "$1"
}
