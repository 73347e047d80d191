#!/usr/bin/env bash
# The built installer as a user meets it, on a private X server: real pointer clicks on Install
# and Finish, then a look at everything the run installed, then the uninstall script.
set -u
installer=$1
here=$(cd "$(dirname "$0")" && pwd)
failures=0 checks=0

scratch=$(mktemp -d "${TMPDIR:-/tmp}/brackmoor-e2e.XXXXXX")
cleanup() {
    [ -n "${installer_pid:-}" ] && kill "$installer_pid" 2>/dev/null
    stop_x
    rm -rf "$scratch"
}
trap cleanup EXIT
# shellcheck source=tests/e2e/x11.sh
. "$here/x11.sh"

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { # description, command...
    local what=$1
    shift
    checks=$((checks + 1))
    "$@" || fail "$what"
}
has_line() { grep -qxF -- "$2" "$1"; }
count_lines() { grep -cxF -- "$2" "$1"; }
mode_of() { stat -c %a "$1"; }
abort() {
    echo "FAIL: $*"
    [ -f "${installer_log:-}" ] && { echo "--- installer output:"; tail -n 40 "$installer_log"; }
    [ -s "$scratch/xvfb.log" ] && { echo "--- X server output:"; tail -n 20 "$scratch/xvfb.log"; }
    if [ -n "${xvfb_pid:-}" ] && ! kill -0 "$xvfb_pid" 2>/dev/null; then echo "--- the X server has ended"; fi
    exit 1
}

case "$HOME" in
    "${TMPDIR:-/tmp}"/*) ;;
    *) abort "HOME is not a private temporary directory: $HOME" ;;
esac

start_x || abort "no X server"
install_standins

# The default directory is the data directory's brackmoor (/usr/local is not writable below the
# redirected system root); a data directory with a space, a quote and a dollar sign puts the
# quoting of every script and entry to the test.
export XDG_DATA_HOME="$HOME/Local Data/it's \$HOME"
install_dir="$XDG_DATA_HOME/brackmoor"
export BKMR_STANDIN_RECORD="$scratch/bkmr.log"
mkdir -p "$HOME/Desktop"
printf '# bash start-up\n' >"$HOME/.bashrc"
printf '# login profile\n' >"$HOME/.profile"

# Escape closes an idle window. A normal start then ends with 0; an elevated copy (started with
# --reason) that installed nothing ends with 1, so that the copy that asked for it does not quit.
for args in "" "--reason Brackmoor_Installation"; do
    read -r -a argv <<<"$args"
    start_installer "$installer" "${argv[@]}" || abort "the installer did not come up"
    xdotool windowfocus --sync "$window" key Escape
    tries=0
    while kill -0 "$installer_pid" 2>/dev/null && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
    if kill -0 "$installer_pid" 2>/dev/null; then
        fail "Escape did not close the idle window (${args:-no arguments})"
        kill "$installer_pid"
    fi
    wait "$installer_pid"
    code=$?
    check "exit code after Escape with ${args:-no arguments}: $code" test "$code" -eq "$([ -n "$args" ] && echo 1 || echo 0)"
    installer_pid=""
done

start_installer "$installer" || abort "the installer did not come up"
click_primary
wait_for_log "InstallerWindow: installation completed:" 120 || abort "no result after Install"
grep -qF 'InstallerWindow: installation completed: true' "$installer_log" \
    || abort "the run failed: $(grep -F 'installation completed' "$installer_log")"
settle

# What the run installed.
for program in Brackmoor bkmr uninstall uninstall.sh; do
    check "$program is installed with mode 755" test "$(mode_of "$install_dir/$program" 2>/dev/null)" = 755
done
check "the extension library is installed" test -s "$install_dir/libnautilus_ext.so"
check "the icon is installed beside the programs" test -s "$install_dir/brackmoor.png"
for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256; do
    check "icon $size" cmp -s "$install_dir/brackmoor.png" "$HOME/.local/share/icons/hicolor/$size/apps/brackmoor.png"
done
check "pixmaps icon" test -s "$HOME/.local/share/pixmaps/brackmoor.png"
check "Nautilus link points to the library" \
    test "$(readlink "$system_root/usr/lib/nautilus/extensions-3.0/libnautilus_ext.so")" = "$install_dir/libnautilus_ext.so"

menu_entry="$HOME/.local/share/applications/Brackmoor.desktop"
launcher="$HOME/Desktop/Brackmoor.desktop"
for entry in "$menu_entry" "$launcher"; do
    check "$entry has mode 755" test "$(mode_of "$entry" 2>/dev/null)" = 755
    # Hints are advice (the fixed categories name two main ones); errors and warnings fail.
    if ! result=$(desktop-file-validate "$entry" 2>&1) || grep -qE '(error|warning):' <<<"$result"; then
        fail "desktop-file-validate $entry: $result"
    fi
    checks=$((checks + 1))
    # Undo the Exec quoting the way a launcher does: string escapes first, then the argument's.
    exec_value=$(grep -m1 '^Exec=' "$entry" | sed -e 's/^Exec=//' -e 's/\\\\/\\/g')
    case "$exec_value" in
        \"*\") exec_value=$(printf '%s' "$exec_value" | sed -e 's/^"//' -e 's/"$//' -e 's/\\\([\\"`$]\)/\1/g') ;;
    esac
    check "$entry starts exactly the installed program (Exec gives: $exec_value)" \
        test "$exec_value" = "$install_dir/Brackmoor"
done
check "menu entry comment" has_line "$menu_entry" "Comment=Secure Git Repository Manager"
check "menu entry icon" has_line "$menu_entry" "Icon=$install_dir/brackmoor.png"
check "desktop shortcut comment" has_line "$launcher" "Comment=Brackmoor - Secure Git Repository Manager"

# The search-path lines: once in each start-up file that existed, none created.
for file in .bashrc .profile; do
    check "$file holds the comment once" test "$(count_lines "$HOME/$file" "# Added by Brackmoor Installer")" = 1
    found=$(env -i HOME="$HOME" PATH=/usr/bin:/bin bash -c ". \"\$HOME/$file\" >/dev/null 2>&1; command -v bkmr")
    check "$file puts the directory on the search path (found: $found)" test "$found" = "$install_dir/bkmr"
done
check ".zshrc was not created" test ! -e "$HOME/.zshrc"
check "icon cache refreshed" has_line "$standin_log" "gtk-update-icon-cache -f -t $HOME/.local/share/icons/hicolor"
check "desktop database refreshed" has_line "$standin_log" "update-desktop-database $HOME/.local/share/applications"
check "no elevation tool was used" test -z "$(grep -E '^(pkexec|gksu|kdesudo|sudo|xterm)( |$)' "$standin_log")"

# Finish starts the installed tool in the background and closes the window.
click_primary
tries=0
while [ ! -s "$BKMR_STANDIN_RECORD" ] && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
check "Finish started bkmr with -D" test "$(cat "$BKMR_STANDIN_RECORD" 2>/dev/null)" = "-D"
tries=0
while kill -0 "$installer_pid" 2>/dev/null && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
if kill -0 "$installer_pid" 2>/dev/null; then
    fail "the installer did not close after Finish"
else
    wait "$installer_pid"
    code=$?
    check "the installer ended with exit code 0 (got $code)" test "$code" -eq 0
fi
checks=$((checks + 1))
installer_pid=""

# The uninstall script: anything but y keeps everything, y removes what the installation made.
output=$(printf 'n\n' | bash "$install_dir/uninstall.sh" 2>&1)
code=$?
check "uninstall with n ends with 0 (got $code)" test "$code" -eq 0
check "uninstall with n says cancelled" grep -qF "Uninstallation cancelled." <<<"$output"
check "uninstall with n keeps the programs" test -e "$install_dir/bkmr"

# A file of the user's own and an installed program the user has changed since must stay; the
# script runs under sh as well.
printf 'the user'"'"'s notes\n' >"$install_dir/notes.txt"
printf '#!/bin/sh\n# changed by its user\n' >"$install_dir/bkmr"
output=$(printf 'y\n' | sh "$install_dir/uninstall.sh" 2>&1)
code=$?
check "uninstall with y ends with 0 (got $code): $output" test "$code" -eq 0
check "uninstall says it is partial and names what it kept: $output" \
    test "$(tail -n 2 <<<"$output")" = "Brackmoor has been partially uninstalled. These files were kept:
    $install_dir/bkmr"
check "uninstall names the changed program it kept: $output" \
    grep -qxF "Kept $install_dir/bkmr: it is not the file that was installed." <<<"$output"
left=$(cd "$install_dir" 2>/dev/null && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
check "only the user's file and the changed program stay (left: $left)" test "$left" = "./bkmr ./notes.txt "
check "the user's file is unchanged" test "$(cat "$install_dir/notes.txt")" = "the user's notes"
check "the changed program is unchanged" grep -qxF "# changed by its user" "$install_dir/bkmr"
rm -f "$install_dir/notes.txt" "$install_dir/bkmr"
rmdir "$install_dir"
check "its parent of the user's stays" test -d "$XDG_DATA_HOME"
for gone in "$menu_entry" "$launcher" "$system_root/usr/lib/nautilus/extensions-3.0/libnautilus_ext.so"; do
    check "$gone removed" test ! -e "$gone" -a ! -L "$gone"
done
check "the icons stay" test -s "$HOME/.local/share/icons/hicolor/48x48/apps/brackmoor.png"
check "the pixmaps icon stays" test -s "$HOME/.local/share/pixmaps/brackmoor.png"
check "the search-path lines stay" has_line "$HOME/.bashrc" "# Added by Brackmoor Installer"
check "the system directory itself stays" test -d "$system_root/usr/lib/nautilus/extensions-3.0"

# An elevated copy (started with --reason) that installed ends with 0 however its window is
# closed, so that the copy that asked for it quits: here Escape on the finished window.
# On a loaded machine the private X server has been seen gone by now: say so and go on with a
# fresh one, so that what is checked here is still the installer.
if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "note: the X server ended before the elevated copy: $(tail -n 5 "$scratch/xvfb.log")"
    start_x || abort "no X server for the elevated copy"
fi
start_installer "$installer" --reason Brackmoor_Installation || abort "the elevated copy did not come up"
click_primary
wait_for_log "InstallerWindow: installation completed:" 120 || abort "no result after Install in the elevated copy"
check "the elevated copy installed" grep -qF 'InstallerWindow: installation completed: true' "$installer_log"
settle
xdotool windowfocus --sync "$window" key Escape
tries=0
while kill -0 "$installer_pid" 2>/dev/null && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
if kill -0 "$installer_pid" 2>/dev/null; then
    fail "Escape did not close the finished elevated copy"
    kill "$installer_pid"
fi
wait "$installer_pid"
code=$?
check "the elevated copy ended with 0 after installing and Escape (got $code)" test "$code" -eq 0
installer_pid=""

# A desktop tool that never ends is stopped after its time limit (cut short here): a run cancelled
# while it waits in that tool does not keep the closed installer alive.
export XDG_DATA_HOME="$HOME/hung tool data"
export BRACKMOOR_TEST_TOOL_TIME_LIMIT_MS=3000
: >"$standin_log"
: >"$hold_file"
start_installer "$installer" || abort "the installer did not come up for the hung tool"
click_primary
wait_for_call gtk-update-icon-cache 60 || abort "the run never reached the icon cache"
# Escape asks the cancel question; Return takes its Yes, then the OK of the cancelled run's box.
xdotool windowfocus --sync "$window" key Escape
for title in "Cancel Installation" "Installation Failed"; do
    box=$(xdotool search --all --sync --onlyvisible --pid "$installer_pid" --name "^$title\$" | head -n1)
    xdotool windowfocus --sync "$box" key Return
    tries=0
    while xdotool search --all --onlyvisible --pid "$installer_pid" --name "^$title\$" >/dev/null 2>&1 && [ $tries -lt 200 ]; do
        sleep 0.05; tries=$((tries + 1))
    done
done
xdotool windowfocus --sync "$window" key Escape
tries=0
while kill -0 "$installer_pid" 2>/dev/null && [ $tries -lt 600 ]; do sleep 0.05; tries=$((tries + 1)); done
checks=$((checks + 1))
if kill -0 "$installer_pid" 2>/dev/null; then
    fail "the closed installer was still running 30 s after its window went, held by the icon-cache tool"
    rm -f "$hold_file"
    kill "$installer_pid"
fi
wait "$installer_pid"
installer_pid=""
check "the stopped tool is logged" grep -qF 'Stopping external tool after its time limit: "gtk-update-icon-cache" 3000 ms' "$installer_log"
check "the run was cancelled" grep -qF 'InstallerWindow: installation completed: false "Installation was cancelled."' "$installer_log"
rm -f "$hold_file"
unset BRACKMOOR_TEST_TOOL_TIME_LIMIT_MS

# A run cancelled while a step waits on something without end (here a tool with no time limit
# that never ends by itself) does not keep the installer alive: the window closes a few seconds
# after the cancel, the process ends with the step still waiting, and the lock goes with it.
export XDG_DATA_HOME="$HOME/stuck step data"
export BRACKMOOR_TEST_TOOL_TIME_LIMIT_MS=600000
lock_file="$XDG_DATA_HOME/brackmoor/.brackmoor-install.lock"
: >"$standin_log"
: >"$hold_file"
start_installer "$installer" || abort "the installer did not come up for the stuck step"
click_primary
wait_for_call gtk-update-icon-cache 60 || abort "the run never reached the icon cache"
check "the run holds its directory's lock while the step waits" \
    test "$(flock -n "$lock_file" true 2>/dev/null && echo free || echo held)" = held
xdotool windowfocus --sync "$window" key Escape
for title in "Cancel Installation" "Installation Failed"; do
    box=$(xdotool search --all --sync --onlyvisible --pid "$installer_pid" --name "^$title\$" | head -n1)
    xdotool windowfocus --sync "$box" key Return
done
tries=0
while kill -0 "$installer_pid" 2>/dev/null && [ $tries -lt 600 ]; do sleep 0.05; tries=$((tries + 1)); done
checks=$((checks + 1))
if kill -0 "$installer_pid" 2>/dev/null; then
    fail "the installer was still running 30 s after the cancel of a run stuck in a step"
    kill "$installer_pid"
fi
wait "$installer_pid"
code=$?
installer_pid=""
check "the installer ended with exit code 1 (got $code)" test "$code" -eq 1
check "the window gave up on the stuck step" \
    grep -qF 'InstallerWindow: the cancelled installation has not stopped after 3000 ms; closing' "$installer_log"
check "the process ended with the step still waiting" \
    grep -qF 'The installation thread has not ended; ending the installer' "$installer_log"
check "the tool was still running when the installer ended" test -e "$hold_file"
check "the lock went with the process" \
    test "$(flock -n "$lock_file" true 2>/dev/null && echo free || echo held)" = free
rm -f "$hold_file"
unset BRACKMOOR_TEST_TOOL_TIME_LIMIT_MS

if [ "$failures" -ne 0 ]; then
    echo "--- installer output (tail):"
    tail -n 30 "$installer_log"
    echo "--- stand-in calls:"
    cat "$standin_log"
fi
echo "install e2e: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
