#!/usr/bin/env bash
# Takes a picture of the installed program's icon in two places, in a virtual X display with a
# small window manager: the desktop entry as a launcher shows it (yad's icon view reads the
# installed .desktop file and finds its icon in the icon theme) and the running window's title
# bar (the window manager draws the icon that the window itself carries). Writes the PNG file
# (default docs/desktop-icon.png). The package must be installed: scripts/package.sh, then
# apt-get install ./build-deb/quillmark_VERSION_amd64.deb.
#   scripts/icon-screenshot.sh [out.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/desktop-icon.png}")
app_id=ua.tarvelyn.Quillmark

[ -x /usr/bin/quillmark ] && [ -e "/usr/share/applications/$app_id.desktop" ] \
  || { echo "Пакет quillmark не встановлено: scripts/package.sh, потім apt-get install ./build-deb/quillmark_*_amd64.deb" >&2; exit 1; }
scripts/install-packages.sh openbox xdotool yad

work=$(mktemp -d)
# The launcher shows this one entry only: the installed file itself.
mkdir -p "$work/apps" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
ln -s "/usr/share/applications/$app_id.desktop" "$work/apps/"

display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1000x660x24 >/dev/null 2>&1 &
xvfb=$!
trap 'kill $program $launcher $wm $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
sleep 1
export DISPLAY=$display HOME=$work/home XDG_RUNTIME_DIR=$work/runtime LANGUAGE=uk
openbox >/dev/null 2>&1 &
wm=$!
sleep 1
yad --icons --read-dir="$work/apps" --title="Програми" --geometry=300x170+20+30 --no-buttons \
  >/dev/null 2>&1 &
launcher=$!
sleep 1
(cd "$work" && exec /usr/bin/quillmark) >/dev/null 2>&1 &
program=$!
sleep 3
window=$(xdotool search --name 'Квіллмарк' | head -n 1)
xdotool windowmove "$window" 360 30
sleep 1
import -window root -crop 920x600+10+10 "$work/screen.png"
# The title bar's icon is small: below the picture, the window's top left corner four times over.
geometry=$(xwininfo -id "$window")
field() { sed -n "s/^ *$1: *//p" <<<"$geometry"; }
left=$(($(field 'Absolute upper-left X') - $(field 'Relative upper-left X')))
top=$(($(field 'Absolute upper-left Y') - $(field 'Relative upper-left Y')))
import -window root -crop "80x$(field 'Relative upper-left Y')+$left+$top" -filter point -resize 400% "$work/corner.png"
convert "$work/screen.png" \( "$work/corner.png" -bordercolor white -border 8 -background white \
  -font DejaVu-Sans -pointsize 15 label:"  рядок заголовка вікна, збільшено вчетверо" -gravity center +append \) \
  -background white -gravity northwest -append "$out"
echo "$out"
