#!/usr/bin/env bash
# Shows the banner dialog on a virtual X screen, photographs it and checks the picture: gradient
# banner, white logo in its centre, white content, the two buttons centred with the secondary one
# on the left, and the close button that appears only while the pointer is over the banner.
# Usage: screenshot.sh <banner_demo>; the pictures land in $BRACKMOOR_SCREENSHOT_DIR, by default
# the build's tests/gui folder.
set -u
demo=$1

if [ -z "${BANNER_SCREENSHOT_INNER:-}" ]; then
    for tool in xvfb-run xauth import convert xdotool; do
        command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
    done
    BANNER_SCREENSHOT_INNER=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

out=${BRACKMOOR_SCREENSHOT_DIR:-${BRACKMOOR_BINARY_DIR:-$PWD}/tests/gui}
mkdir -p "$out"
state=$(mktemp -d "${TMPDIR:-/tmp}/banner-shot.XXXXXX")
demo_pid=""
cleanup() {
    [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null
    rm -rf "$state"
}
trap cleanup EXIT

failures=0 checks=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { checks=$((checks + 1)); }

QT_QPA_PLATFORM=xcb "$demo" "$state" >"$state/demo.log" 2>&1 &
demo_pid=$!
for _ in $(seq 1 300); do
    [ -s "$state/probes" ] && break
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
done
if ! [ -s "$state/probes" ]; then
    echo "FAIL: the demo wrote no probes"; tail -40 "$state/demo.log"; exit 1
fi
sleep 0.3

pointer() { # name -> "x y"
    awk -v n="$1" '$1 == "pointer" && $2 == n { print $3, $4 }' "$state/probes"
}
shoot() { # file, pointer place
    local x y
    read -r x y <<<"$(pointer "$2")"
    xdotool mousemove "$x" "$y"
    sleep 0.6
    import -window root "$1"
}
plain="$out/banner_demo.png"
hover="$out/banner_demo_hover.png"
left="$out/banner_demo_left.png"
shoot "$plain" content
shoot "$hover" banner
shoot "$left" content

touch "$state/done"
wait "$demo_pid"; code=$?
demo_pid=""
checks=$((checks + 1))
[ "$code" -eq 0 ] || { fail "banner_demo exited with $code"; tail -40 "$state/demo.log"; }

rgb() { # file x y -> "r g b"
    convert "$1" -format "%[fx:int(255*p{$2,$3}.r+0.5)] %[fx:int(255*p{$2,$3}.g+0.5)] %[fx:int(255*p{$2,$3}.b+0.5)]" info:
}
gray() { # file w h x y minima|maxima -> 0..1
    convert "$1" -crop "$2x$3+$4+$5" +repage -colorspace gray -format "%[fx:$6]" info:
}

while read -r kind name a b c d _; do
    case "$kind" in
    colour)
        expected=${c#\#}
        er=$((16#${expected:0:2})) eg=$((16#${expected:2:2})) eb=$((16#${expected:4:2}))
        read -r r g bl <<<"$(rgb "$plain" "$a" "$b")"
        pass
        if [ $((r > er ? r - er : er - r)) -gt "$d" ] || [ $((g > eg ? g - eg : eg - g)) -gt "$d" ] ||
            [ $((bl > eb ? bl - eb : eb - bl)) -gt "$d" ]; then
            fail "$name at ($a, $b): expected $c within $d, got rgb($r, $g, $bl)"
        fi
        ;;
    dark)
        value=$(gray "$plain" "$c" "$d" "$a" "$b" minima)
        pass
        awk -v v="$value" 'BEGIN { exit !(v < 0.7) }' || fail "$name: no text in ${c}x${d}+$a+$b (darkest $value)"
        ;;
    close)
        for shot in "$plain:hidden" "$hover:shown" "$left:hidden"; do
            file=${shot%%:*} want=${shot##*:}
            value=$(gray "$file" "$c" "$d" "$a" "$b" maxima)
            pass
            if [ "$want" = shown ]; then
                awk -v v="$value" 'BEGIN { exit !(v > 0.9) }' || fail "close button not shown in $(basename "$file") (brightest $value)"
            else
                awk -v v="$value" 'BEGIN { exit !(v < 0.8) }' || fail "close button shown in $(basename "$file") (brightest $value)"
            fi
        done
        ;;
    buttons)
        # secondary left, secondary right, primary left, primary right, dialog width
        pass
        [ "$a" -lt "$b" ] || fail "secondary button ($name..$a) is not left of the primary ($b..$c)"
        pass
        offset=$((name + c - (d - 1)))
        [ "${offset#-}" -le 3 ] || fail "buttons $name..$c are not centred in width $d"
        ;;
    pointer) ;;
    *) fail "unknown probe: $kind $name" ;;
    esac
done <"$state/probes"

echo "Screenshots: $plain $hover $left"
echo "gui_screenshot: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
