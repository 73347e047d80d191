#!/usr/bin/env bash
# The installer's command line as a user meets it: help, version, bad options, window sizes, language.
set -u
installer=$1
failures=0 checks=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run ARGS... : sets $code, $out (stdout) and $err (stderr); for runs that end before any window
run() {
    out=$(timeout 30 "$installer" "$@" 2>"$HOME/stderr"); code=$?
    err=$(cat "$HOME/stderr")
}

# run_window ARGS... : starts the installer, waits until its window has been shown (or, with
# $wait_for set, until that line is written), then ends it; sets $shown (yes/no), $err (stderr),
# $maps (the shared objects mapped at that moment) and $code (the exit status after SIGTERM, 143)
run_window() {
    local wanted=${wait_for:-showEvent - initial window size}
    : >"$HOME/stderr"
    "$installer" "$@" >/dev/null 2>"$HOME/stderr" &
    local pid=$! tries=0
    shown=no maps=
    while [ $tries -lt 600 ]; do
        if grep -q "$wanted" "$HOME/stderr"; then
            shown=yes
            maps=$(grep -o '/[^ ]*\.so[.0-9]*$' "/proc/$pid/maps" | sort -u)
            break
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05; tries=$((tries + 1))
    done
    kill "$pid" 2>/dev/null
    wait "$pid"; code=$?
    err=$(cat "$HOME/stderr")
}

expect_shown() { # width, description
    checks=$((checks + 1))
    [ "$shown" = yes ] || fail "$2: no window shown (exit code $code); stderr: $err"
    checks=$((checks + 1))
    [ "$code" -eq 143 ] || fail "$2: the installer ended by itself with $code instead of running its event loop"
    # The width is fixed to the request; the height follows the content once the window is shown.
    expect_in "$err" "initial window size: $1 x" "$2"
}

expect_code() { # expected, description
    checks=$((checks + 1))
    [ "$code" -eq "$1" ] || fail "$2: exit code $code, expected $1; stderr: $err"
}

expect_in() { # haystack, needle, description
    checks=$((checks + 1))
    case "$1" in *"$2"*) ;; *) fail "$3: missing \"$2\" in: $1" ;; esac
}

expect_not_in() {
    checks=$((checks + 1))
    case "$1" in *"$2"*) fail "$3: unexpected \"$2\" in: $1" ;; esac
}

run --version
expect_code 0 "--version"
expect_in "$out" "Brackmoor Installer 1.0.0" "--version"

for help in -h --help; do
    run "$help"
    expect_code 0 "$help"
    for text in "Run in silent mode" "Specify installation directory" "Uninstall Brackmoor" \
        "Do not create desktop shortcut" "Do not add to system PATH" \
        "Specify window width (default: 500)" "Specify window height (default: 450)"; do
        expect_in "$out" "$text" "$help"
    done
    expect_not_in "$out" "--reason" "$help hides the elevation option"
done

for bad in "--bogus" "--width" "--height" "-d"; do
    run "$bad"
    expect_code 1 "bad option $bad"
done

width_warning="Invalid window width specified. Using default width (500)."
height_warning="Invalid window height specified. Using default height (450)."
while IFS="|" read -r args warning size; do
    read -r -a argv <<<"$args"
    run_window "${argv[@]}"
    expect_shown "${size%% x *}" "$args"
    if [ "$warning" = "-" ]; then
        expect_not_in "$err" "Invalid window" "$args"
    else
        expect_in "$err" "$([ "$warning" = W ] && echo "$width_warning" || echo "$height_warning")" "$args"
    fi
    expect_in "$err" "Window size: $size" "$args"
done <<'CASES'
--width=299|W|500 x 450
--width=1201|W|500 x 450
--width=abc|W|500 x 450
--width=300|-|300 x 450
-w 1200|-|1200 x 450
--height=299|H|500 x 450
--height=1001|H|500 x 450
--height=x|H|500 x 450
--height=300|-|500 x 300
--height=1000|-|500 x 1000
-w 800 --height 600|-|800 x 600
-s -d /tmp/x -u --no-shortcut --no-path|-|500 x 450
--reason Brackmoor_Installation|-|500 x 450
CASES

# The window is mapped at the height the re-checks after the show end on: none of them resizes it.
expect_settled() { # description
    local initial adjusted
    initial=$(grep -o "showEvent - initial window size: [0-9]* x [0-9]*" <<<"$err" | grep -o "[0-9]* x [0-9]*")
    adjusted=$(grep -o "showEvent - adjusted size: [0-9]* x [0-9]*" <<<"$err" | grep -o "[0-9]* x [0-9]*")
    checks=$((checks + 1))
    if [ -z "$initial" ] || [ "$initial" != "$adjusted" ]; then
        fail "$1: shown at ${initial:-?}, the re-checks made it ${adjusted:-?}"
    fi
    # Every resize comes before the show's own line.
    checks=$((checks + 1))
    local after
    after=$(sed -n '/showEvent - initial window size/,$p' <<<"$err" | grep "resizeEvent - new size" | head -3)
    [ -z "$after" ] || fail "$1: resized after the show: $after"
}

settings="$HOME/.config/Brackmoor.ini"
mkdir -p "$HOME/.config"
while read -r language args; do
    rm -rf "$settings"
    [ "$language" = zh ] && printf '[General]\nSLanguage = 1\n' >"$settings"
    read -r -a argv <<<"$args"
    wait_for="showEvent - adjusted size" run_window "${argv[@]}"
    width=${args#-w }
    expect_shown "${width:-500}" "settled $language $args"
    expect_settled "$language ${args:-default size}"
done <<'CASES'
en
zh
en -w 300
zh -w 300
en -w 1200
CASES
rm -rf "$settings"

# The network stack is loaded for an update, not for a window that only shows itself; glog and
# gflags are linked into the program.
run_window
expect_shown 500 "libraries loaded on first use"
checks=$((checks + 1))
[ -n "$maps" ] || fail "libraries loaded on first use: no shared objects read from the window's process"
for library in libQt6Network libgssapi_krb5 libproxy brackmoor-network libglog libgflags; do
    expect_not_in "$maps" "$library" "library loaded at start-up"
done

while read -r value locale; do
    rm -rf "$settings"
    case "$value" in
        NONE) ;;
        DIR) mkdir -p "$settings" ;;
        RANDOM) head -c 65536 /dev/urandom >"$settings" ;;
        BIG) head -c 10485760 /dev/zero | tr '\0' 'a' >"$settings" ;;
        FIFO) mkfifo "$settings" ;;
        *) printf '[General]\nSLanguage = %s\n' "${value//_/ }" >"$settings" ;;
    esac
    run_window
    expect_shown 500 "language $value"
    expect_in "$err" "Using language: \"$locale\"" "language $value"
    expect_in "$err" "Successfully loaded translation" "language $value"
    expect_in "$err" "InstallerWindow: Trying to load translation from: \":/installer_$locale.qm\"" "language $value"
    expect_in "$err" "InstallerWindow: Successfully loaded translation" "language $value"
done <<'CASES'
1 zh_CN
1x zh_CN
_1 zh_CN
+1 zh_CN
0 en_US
2 en_US
abc en_US
99999999999 en_US
NONE en_US
DIR en_US
RANDOM en_US
BIG en_US
FIFO en_US
CASES

echo "startup: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
