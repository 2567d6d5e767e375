#!/bin/sh
# install.sh in a temporary home: the programs, the menu entry and the icon
# land where a user's desktop looks for them, and uninstall takes exactly
# those away, leaving the user's data, settings, sync folders and other
# programs as they were.
#
#   install_test.sh YALTORD YALTORUPDATE
set -eu

yaltord=$1
updater=$2
script="$(cd "$(dirname "$0")" && pwd)/install.sh"
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A user's home with a space in its name and what the user already has there.
home="$t/home dir"
mkdir -p "$home/.local/share/Yaltor/Log" "$home/.local/share/applications" \
  "$home/.local/bin" "$home/.local/share/icons/hicolor/32x32/apps" \
  "$home/.config/Yaltor" "$home/.config/autostart" "$home/Sync folder/sub" "$home/.cache"
echo rows >"$home/.local/share/Yaltor/main.db"
echo log >"$home/.local/share/Yaltor/Log/Yaltor.log"
echo other >"$home/.local/share/applications/other.desktop"
echo other >"$home/.local/share/icons/hicolor/32x32/apps/other.png"
echo other >"$home/.local/bin/other"
echo settings >"$home/.config/Yaltor/Setting.conf"
echo autostart >"$home/.config/autostart/Yaltor.desktop"
printf '[Desktop Entry]\nExec="/elsewhere/yaltord" --appid "C" -AutoRun\n' \
  >"$home/.config/autostart/Yaltor-C.desktop"
echo mine >"$home/Sync folder/sub/file.txt"

# Every entry under a folder with its type and content.
picture() {
  (cd "$1" && find . -print | LC_ALL=C sort | while IFS= read -r f; do
    if [ -f "$f" ]; then
      printf '%s file %s\n' "$f" "$(cksum <"$f")"
    else
      printf '%s other\n' "$f"
    fi
  done)
}

run() {
  env -u PREFIX -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME HOME="$home" "$@"
}

before=$(picture "$home")

# Default places: the programs side by side under ~/.local/bin (the updater
# replaces the yaltord beside it), the entry naming the installed program.
run sh "$script" install "$yaltord" "$updater" >/dev/null
bin="$home/.local/bin"
for p in yaltord YaltorUpdate; do
  [ -x "$bin/$p" ] || fail "$p not installed as a program"
done
cmp -s "$yaltord" "$bin/yaltord" || fail "yaltord differs from the built one"
cmp -s "$updater" "$bin/YaltorUpdate" || fail "YaltorUpdate differs from the built one"
entry="$home/.local/share/applications/yaltor.desktop"
[ -f "$entry" ] || fail "no menu entry"
grep -qx "Exec=\"$bin/yaltord\"" "$entry" || fail "menu entry does not start the installed program"
grep -qx "Icon=yaltor" "$entry" || fail "menu entry names no icon"
grep -qx "Type=Application" "$entry" || fail "menu entry is no application"
icon="$home/.local/share/icons/hicolor/32x32/apps/yaltor.png"
[ -f "$icon" ] || fail "no icon in the theme folder"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$entry" || fail "menu entry does not validate"
fi
# Installing again replaces the same files.
run sh "$script" install "$yaltord" "$updater" >/dev/null
[ -z "$(find "$home" -name '*.install-tmp')" ] || fail "a temporary copy was left"

# The start-at-log-in entry the installed program writes for an app id goes
# with it; the entries of other programs stay.
printf '[Desktop Entry]\nExec="%s" --appid "B" -AutoRun\n' "$bin/yaltord" \
  >"$home/.config/autostart/Yaltor-B.desktop"

# The program's cache folder, made when it ran.
mkdir "$home/.cache/yaltor"

run sh "$script" uninstall >/dev/null
[ ! -e "$home/.config/autostart/Yaltor-B.desktop" ] || fail "the program's autostart entry stayed"
[ ! -e "$home/.cache/yaltor" ] || fail "the program's empty cache folder stayed"
[ "$(picture "$home")" = "$before" ] || fail "uninstall did not leave the home as it was"
# Once more: nothing to remove is no failure.
run sh "$script" uninstall >/dev/null || fail "a second uninstall failed"

# PREFIX and XDG_DATA_HOME move everything; a '$' in the folder is quoted in
# the entry as the desktop entry format wants it.
prefix="$t/pre\$fix"
data="$t/data"
env HOME="$home" PREFIX="$prefix" XDG_DATA_HOME="$data" \
  sh "$script" install "$yaltord" "$updater" >/dev/null
[ -x "$prefix/bin/yaltord" ] && [ -x "$prefix/bin/YaltorUpdate" ] ||
  fail "programs not under PREFIX/bin"
grep -qxF "Exec=\"$t/pre\\\\\$fix/bin/yaltord\"" "$data/applications/yaltor.desktop" ||
  fail "the entry does not quote the program's path: $(grep Exec= "$data/applications/yaltor.desktop")"
[ -f "$data/icons/hicolor/32x32/apps/yaltor.png" ] || fail "no icon under XDG_DATA_HOME"
[ "$(picture "$home")" = "$before" ] || fail "install under PREFIX touched the home"
env HOME="$home" PREFIX="$prefix" XDG_DATA_HOME="$data" sh "$script" uninstall >/dev/null
# The folders install made, empty again, go too.
[ ! -e "$prefix" ] && [ ! -e "$data" ] ||
  fail "uninstall under PREFIX left: $(find "$prefix" "$data" 2>/dev/null)"

# The autostart folder the program made for its entry goes with the entry;
# the standard folders above it stay.
fresh="$t/fresh home"
mkdir -p "$fresh/.config" "$fresh/.cache"
env -u PREFIX -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME HOME="$fresh" \
  sh "$script" install "$yaltord" "$updater" >/dev/null
mkdir "$fresh/.config/autostart" "$fresh/.cache/yaltor"
printf '[Desktop Entry]\nExec="%s" -AutoRun\n' "$fresh/.local/bin/yaltord" \
  >"$fresh/.config/autostart/Yaltor.desktop"
echo report >"$fresh/.cache/yaltor/crash.txt"
env -u PREFIX -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME HOME="$fresh" \
  sh "$script" uninstall >/dev/null
[ ! -e "$fresh/.config/autostart" ] || fail "the autostart folder made for the entry stayed"
[ -d "$fresh/.config" ] && [ -d "$fresh/.cache" ] || fail "a standard folder was removed"
[ -f "$fresh/.cache/yaltor/crash.txt" ] || fail "a crash report was removed"

# A program that is not there installs nothing.
if run sh "$script" install "$t/missing" "$updater" >/dev/null 2>&1; then
  fail "install of a missing program succeeded"
fi
[ ! -e "$bin/YaltorUpdate" ] || fail "a failed install put a program in place"
# Unknown arguments get the usage line.
if run sh "$script" remove >/dev/null 2>&1; then fail "an unknown command was taken"; fi

echo "install and uninstall: ok"
