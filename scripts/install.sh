#!/bin/sh
# Installs yaltord and YaltorUpdate for the current user, or removes them.
#
#   install.sh install YALTORD YALTORUPDATE   copies the two built programs
#   install.sh uninstall                      removes what install put in place
#
# Where (from the environment):
#   PREFIX         programs under $PREFIX/bin          (default ~/.local)
#   XDG_DATA_HOME  the menu entry under applications/ and the icon under
#                  icons/hicolor/                       (default ~/.local/share)
#
# The two programs share one folder: the updater replaces the yaltord beside
# it, so that folder must be the user's own. The menu entry names the
# installed program by its full path; the start-at-log-in entry the program
# writes itself names the program that wrote it, so it too points here.
# Uninstall removes exactly the files below, the start-at-log-in entries
# that name the installed program, the folders install had to make (when
# they are empty again), the autostart folder when the program's entries
# were all it held, and the program's empty cache folder; the data folder
# ($XDG_DATA_HOME/Yaltor), the settings and the sync folders stay.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
prefix=${PREFIX:-}
[ -n "$prefix" ] || prefix="$HOME/.local"
data=${XDG_DATA_HOME:-}
[ -n "$data" ] || data="$HOME/.local/share"

config=${XDG_CONFIG_HOME:-}
[ -n "$config" ] || config="$HOME/.config"
cache=${XDG_CACHE_HOME:-}
[ -n "$cache" ] || cache="$HOME/.cache"

bin_dir="$prefix/bin"
entry="$data/applications/yaltor.desktop"
icon="$data/icons/hicolor/32x32/apps/yaltor.png"
programs="yaltord YaltorUpdate"
# The folders install made, one a line, deepest last; kept beside the menu
# entry's folder so that uninstall knows which empty folders were its own.
made="$data/yaltor-install-folders"

usage() {
  echo "usage: $0 install YALTORD YALTORUPDATE | uninstall" >&2
  exit 2
}

# The path as a quoted Exec argument of a desktop entry: inside the quotes
# '"', '`', '$' and '\' take a '\'; the entry's own string escaping then
# doubles every '\', and '%' is written "%%".
exec_quoted() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g' -e 's/%/%%/g')"
}

# Makes folder dir with its missing parents and notes each one it made.
make_folder() {
  missing=""
  d=$1
  while [ ! -d "$d" ]; do
    missing="$d
$missing"
    d=$(dirname "$d")
  done
  mkdir -p "$1"
  printf '%s' "$missing" | while IFS= read -r m; do
    [ -n "$m" ] || continue
    grep -qxF -- "$m" "$made" 2>/dev/null || printf '%s\n' "$m" >>"$made"
  done
}

# Copies src to dst with mode through a temporary name beside dst, so that a
# running program or an interrupted copy never leaves half a file in place.
put() {
  src=$1 dst=$2 mode=$3
  make_folder "$(dirname "$dst")"
  tmp="$dst.install-tmp"
  rm -f "$tmp"
  cp "$src" "$tmp"
  chmod "$mode" "$tmp"
  mv -f "$tmp" "$dst"
}

# A theme folder with its own cache would hide a new icon until the cache is
# rebuilt; without one (the usual per-user case) the icon is found as it is.
refresh_caches() {
  if command -v gtk-update-icon-cache >/dev/null 2>&1 &&
     [ -f "$data/icons/hicolor/index.theme" ]; then
    gtk-update-icon-cache -q "$data/icons/hicolor" >/dev/null 2>&1 || true
  fi
}

case "${1:-}" in
  install)
    [ $# -eq 3 ] || usage
    for src in "$2" "$3"; do
      if [ ! -f "$src" ] || [ ! -x "$src" ]; then
        echo "not a built program: $src" >&2
        exit 1
      fi
    done
    # A desktop entry cannot name a program whose path holds a control
    # character.
    if [ "$(printf '%s' "$bin_dir" | LC_ALL=C tr -d -c '\001-\037\177' | wc -c)" -ne 0 ]; then
      echo "the program folder's name holds control characters: $bin_dir" >&2
      exit 1
    fi
    make_folder "$data"
    put "$2" "$bin_dir/yaltord" 0755
    put "$3" "$bin_dir/YaltorUpdate" 0755
    entry_tmp=$(mktemp)
    {
      echo "[Desktop Entry]"
      echo "Type=Application"
      echo "Name=Yaltor"
      echo "Name[zh_CN]=雅拓"
      echo "Comment=Keeps folders identical on your computers"
      printf 'Exec=%s\n' "$(exec_quoted "$bin_dir/yaltord")"
      echo "Icon=yaltor"
      echo "Terminal=false"
      echo "Categories=Network;FileTransfer;"
    } >"$entry_tmp"
    put "$entry_tmp" "$entry" 0644
    rm -f "$entry_tmp"
    put "$here/desktop/skin/res/png/128.png" "$icon" 0644
    refresh_caches
    echo "installed $bin_dir/yaltord and $bin_dir/YaltorUpdate"
    echo "menu entry $entry, icon $icon"
    ;;
  uninstall)
    [ $# -eq 1 ] || usage
    # The start-at-log-in entries (one per app id) that start this
    # installation's program; an entry naming another program stays.
    exec_line="Exec=$(exec_quoted "$bin_dir/yaltord")"
    removed_entry=0
    for e in "$config"/autostart/Yaltor.desktop "$config"/autostart/Yaltor-*.desktop; do
      [ -f "$e" ] || continue
      if want="$exec_line" awk 'BEGIN { w = ENVIRON["want"] }
           $0 == w || index($0, w " ") == 1 { found = 1 }
           END { exit !found }' "$e"; then
        rm -f "$e"
        removed_entry=1
      fi
    done
    # The program makes the autostart folder when it writes its entry: with
    # those entries gone and nothing else in it, it goes too. So does the
    # program's cache folder (instance locks, crash reports) when empty.
    if [ "$removed_entry" = 1 ]; then rmdir -- "$config/autostart" 2>/dev/null || true; fi
    rmdir -- "$cache/yaltor" 2>/dev/null || true
    for p in $programs; do rm -f "$bin_dir/$p"; done
    rm -f "$entry" "$icon"
    refresh_caches
    # The folders install made, deepest first, each only when empty.
    if [ -f "$made" ]; then
      list=$(sed '1!G;h;$!d' "$made")
      rm -f "$made"
      printf '%s\n' "$list" | while IFS= read -r m; do
        [ -n "$m" ] && rmdir -- "$m" 2>/dev/null || true
      done
    fi
    echo "removed the programs from $bin_dir, the menu entry, the icon and the"
    echo "start-at-log-in entries; the data folder, the settings and the sync"
    echo "folders are kept"
    ;;
  *)
    usage
    ;;
esac
