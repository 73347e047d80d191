#!/bin/sh
# Uninstalls one installation of Brackmoor: the files it put into its directory, each only while it
# still holds what was installed, and the desktop entries and the file-manager link it wrote. Plain
# POSIX sh, so that "sh uninstall.sh" works as "bash uninstall.sh" does.
# The installer fills in this installation's data where the template names it between two "@":
# every path one single-quoted word, on purpose, so that nothing in it can end the quoting or expand.

install_dir=@install_dir@
script=@script@
record=@record@
record_digest=@record_digest@
extension_link=@extension_link@
extension_library=@extension_library@
# The SHA-256 of each desktop entry this installation writes, as it writes it.
entry_digests=@entry_digests@
unset CDPATH

echo "Uninstalling Brackmoor..."
echo
# The question as bash's "read -p" asks it: on standard error, and only to a terminal.
if [ -t 0 ]; then
    printf '%s' "Are you sure you want to uninstall Brackmoor? (y/N): " >&2
fi
read -r confirm
case $confirm in
    [yY]) ;;
    *)
        echo "Uninstallation cancelled."
        exit 0
        ;;
esac

# Sets physical to the directory's path with every link resolved; fails when it is no directory.
physical_dir() {
    physical=$(cd -P -- "$1" 2>/dev/null && pwd -P && echo .) || return 1
    physical=${physical%??}
}
# The script being run, as the shell found it: a name without a slash is the file of that name in
# the current directory or, when there is none, the first one on PATH (bash looks there too).
running=$0
case $running in
    */*) ;;
    *)
        if [ ! -f "$running" ]; then
            path_rest=$PATH:
            while [ -n "$path_rest" ]; do
                path_dir=${path_rest%%:*}
                path_rest=${path_rest#*:}
                if [ -n "$path_dir" ] && [ -f "$path_dir/$running" ] && [ -r "$path_dir/$running" ]; then
                    running=$path_dir/$running
                    break
                fi
            done
        fi
        ;;
esac
case $running in
    */*) script_dir=${running%/*} ;;
    *) script_dir=. ;;
esac
here=
if physical_dir "${script_dir:-/}"; then
    here=$physical
fi
installed_at=
if physical_dir "$install_dir"; then
    installed_at=$physical
fi
# A copy of the script may run from elsewhere; the script moved along with its installation finds
# the directory it was written for gone, or runs inside an installation that is not that one.
if [ -z "$installed_at" ] || { [ "$here" != "$installed_at" ] && [ -e "$here/${record##*/}" ]; }; then
    printf 'Brackmoor was installed in %s, and this script now runs from %s.\n' "$install_dir" "${here:-$script_dir}"
    echo "The installation is no longer where it was installed: nothing was removed."
    exit 1
fi

echo "Removing files..."
# Each path the script could not remove, as the closing report lists it.
kept=
keep() {
    kept="$kept    $1
"
}
# True when the path or a directory on its way below the installation directory is a symbolic
# link: what it leads to is not the installation's.
through_link() {
    link_path=$1
    while [ "${#link_path}" -gt "${#install_dir}" ]; do
        if [ -L "$link_path" ]; then
            return 0
        fi
        link_path=${link_path%/*}
    done
    return 1
}
# Removes a file only while it holds exactly what was installed: path, size, SHA-256.
remove_installed() {
    if [ ! -e "$1" ] && [ ! -L "$1" ]; then
        return 0
    fi
    if through_link "${1%/*}"; then
        printf 'Kept %s: its path leads through a symbolic link.\n' "$1"
        keep "$1"
    elif [ -n "$3" ] && [ -f "$1" ] && [ ! -L "$1" ] && [ "$(wc -c <"$1")" = "$2" ] \
        && [ "$(sha256sum <"$1")" = "$3  -" ]; then
        rm -f -- "$1" || keep "$1"
    else
        printf 'Kept %s: it is not the file that was installed.\n' "$1"
        keep "$1"
    fi
}
remove_directory() {
    if ! through_link "$1"; then
        rmdir -- "$1" 2>/dev/null || true
    fi
}
# A menu entry or launcher goes only while it holds exactly what this installation wrote: that of
# another installation, or a file of the user's own under the same name, stays.
remove_entry() {
    if [ -f "$1" ] && [ ! -L "$1" ] && entry_digest=$(sha256sum <"$1"); then
        case " $entry_digests " in
            *" ${entry_digest%% *} "*) rm -f -- "$1" || keep "$1" ;;
        esac
    fi
}

@files@
# The record gone, so is what let a later installer trust it.
if [ ! -e "$record" ] && [ ! -L "$record" ]; then
    rm -f -- "$record_digest" 2>/dev/null || true
fi
# The script goes when it is the very file being run, not when a copy of it runs elsewhere; one
# that is gone already (a copy runs after it) is neither removed nor kept. "The very file" is the
# same device and inode, however either path names it.
# shellcheck disable=SC3013 # -ef is in POSIX test since its 2024 edition, and dash and bash have it
if [ ! -e "$script" ] && [ ! -L "$script" ]; then
    :
elif [ "$running" -ef "$script" ]; then
    rm -f -- "$script" || keep "$script"
else
    printf 'Kept %s: it is not the script being run.\n' "$script"
    keep "$script"
fi
@directories@
rmdir -- "$install_dir" 2>/dev/null || true

# Remove desktop shortcuts (both uppercase and lowercase versions)
remove_entry "$HOME/Desktop/Brackmoor.desktop"
remove_entry "$HOME/Desktop/brackmoor.desktop"
remove_entry "$HOME/.local/share/applications/Brackmoor.desktop"
remove_entry "$HOME/.local/share/applications/brackmoor.desktop"

# Update desktop database
update-desktop-database "$HOME/.local/share/applications" >/dev/null 2>&1 || true

# Remove Nautilus extension if it is this installation's link
if [ -L "$extension_link" ] && link_target=$(readlink -- "$extension_link" && echo .) \
    && [ "${link_target%??}" = "$extension_library" ]; then
    rm -f -- "$extension_link" || keep "$extension_link"
fi

if [ -z "$kept" ]; then
    echo "Brackmoor has been uninstalled."
else
    echo "Brackmoor has been partially uninstalled. These files were kept:"
    printf '%s' "$kept"
fi
