#!/usr/bin/env bash
# Photographs the installer window on a private X server, in English and in Chinese, idle, during
# a run and finished: tests/screenshots.sh INSTALLER [OUTPUT_DIR]
# Everything it installs goes into a temporary home that is removed afterwards.
set -eu
installer=$(realpath "$1")
out=$(realpath -m "${2:-screenshots}")
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/brackmoor-shots.XXXXXX")
cleanup() {
    [ -n "${installer_pid:-}" ] && kill "$installer_pid" 2>/dev/null
    stop_x
    rm -rf "$scratch"
}
trap cleanup EXIT
# shellcheck source=tests/e2e/x11.sh
. "$here/e2e/x11.sh"

start_x
install_standins
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

for language in en zh; do
    export HOME="$scratch/home-$language"
    unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
    mkdir -p "$HOME/.config" "$HOME/Desktop"
    printf '# bash start-up\n' >"$HOME/.bashrc"
    [ "$language" = zh ] && printf '[General]\nSLanguage = 1\n' >"$HOME/.config/Brackmoor.ini"
    : >"$standin_log"

    start_installer "$installer"
    shoot "$out/$language-idle.png"

    touch "$hold_file"
    click_primary
    wait_for_call gtk-update-icon-cache
    settle
    shoot "$out/$language-installing.png"

    rm -f "$hold_file"
    wait_for_log "InstallerWindow: installation completed:"
    settle
    shoot "$out/$language-finished.png"

    kill "$installer_pid"
    wait "$installer_pid" 2>/dev/null || true
    installer_pid=""
done

for shot in "$out"/*.png; do
    echo "$shot: $(identify -format '%w x %h' "$shot")"
done
