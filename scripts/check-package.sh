#!/usr/bin/env bash
# Checks the Debian package as a user's machine would meet it: lintian, then an install with apt
# from a fresh folder, the installed desktop files and metadata validated, the installed program
# started offscreen until its window has been shown, the start at login seen by an XDG autostart
# runner (and turned off as the manual page says), the administrators' browser policy command run
# and its files checked, and the package purged again (the policy files with it).
#   scripts/check-package.sh [path/to/quillmark_VERSION_amd64.deb]   (default: the one in build-deb/)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh lintian desktop-file-utils appstream dex

deb=${1:-$(ls build-deb/quillmark_*_amd64.deb)}
deb=$(realpath "$deb")
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
app_id=ua.tarvelyn.Quillmark

fail() {
  echo "ПОМИЛКА: $*" >&2
  exit 1
}

echo "== lintian"
lintian --fail-on error --display-info "$deb"

work=$(mktemp -d)
chmod 755 "$work" # apt reads the package as its own unprivileged user
installed_before=$(dpkg-query -W -f='${Status}' quillmark 2>/dev/null | grep -c "install ok installed" || true)
cleanup() {
  if [ "$installed_before" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y -qq quillmark >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
[ "$installed_before" = 0 ] \
  || echo "Пакет quillmark уже був встановлений: його замінить нова збірка, і вона залишиться встановленою."

echo "== Встановлення з чистого каталогу"
cp "$deb" "$work/"
(cd "$work" && DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "./$(basename "$deb")")

files=$(dpkg -L quillmark)
for expected in /usr/bin/quillmark "/usr/share/applications/$app_id.desktop" \
  "/etc/xdg/autostart/$app_id.desktop" "/usr/share/metainfo/$app_id.metainfo.xml" \
  /usr/share/icons/hicolor/scalable/apps/quillmark.svg /usr/share/icons/hicolor/64x64/apps/quillmark.png \
  /usr/share/man/man1/quillmark.1.gz /etc/quillmark/deployment.ini.example /etc/quillmark/trusted-ca \
  /usr/sbin/quillmark-browser-policy /usr/share/man/man8/quillmark-browser-policy.8.gz \
  /usr/share/quillmark/web/quillmark.js /usr/share/quillmark/web/quillmark.d.ts; do
  grep -qx "$expected" <<<"$files" || fail "у пакеті немає $expected"
  [ -e "$expected" ] || fail "$expected не встановлено"
done
! grep -E 'company-server|demo-key|_test$|bench' <<<"$files" || fail "у пакеті є інструменти або тести"

echo "== desktop-file-validate, appstreamcli validate"
desktop-file-validate "/usr/share/applications/$app_id.desktop" "/etc/xdg/autostart/$app_id.desktop"
appstreamcli validate --no-net "/usr/share/metainfo/$app_id.metainfo.xml"

# The installed program, from a fresh folder, with nothing of the build tree or the user's own
# settings in reach.
home=$work/home
mkdir -p "$home" "$work/runtime"
chmod 700 "$work/runtime"
run() {
  (cd "$work" && env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen \
    QUILLMARK_QUIT_AFTER_SHOW=1 "$@" timeout 60 quillmark)
}
echo "== Запуск встановленої програми"
[ "$(command -v quillmark)" = /usr/bin/quillmark ] || fail "quillmark знайдено не в /usr/bin"
status=0
output=$(run) || status=$?
echo "$output"
[ "$status" = 0 ] || fail "quillmark завершилася з кодом $status"
[ -s "$home/.config/Vesk/User_Quillmark.reg" ] || fail "quillmark не зберегла налаштувань під час закриття"

# The example deployment file, with its example address taken out of the comment, names server 1.
sed 's/^;1=/1=/' /etc/quillmark/deployment.ini.example >"$work/deployment.ini"
output=$(run QUILLMARK_DEPLOYMENT="$work/deployment.ini") || fail "quillmark з прикладом файлу розгортання не завершилася"
! grep -q 'адресу сервера 1\|Файл розгортання' <<<"$output" || fail "приклад файлу розгортання не читається: $output"

echo "== Політика браузерів для порталів організації"
# The example's origins and one more, written by the administrators' command for Chromium and
# Chrome; the package's removal below must take both files away. A policy file of that name that
# was there before belongs to someone else: the command must refuse it, and it is left alone.
policies=(/etc/chromium/policies/managed/quillmark.json /etc/opt/chrome/policies/managed/quillmark.json)
sed -e 's/^;1=/1=/' -e 's|^;allowed_origins=\(.*\)|allowed_origins=\1, http://127.0.0.2:8080/|' \
  /etc/quillmark/deployment.ini.example >"$work/portals.ini"
grep -q '^allowed_origins=' "$work/portals.ini" || fail "у прикладі файлу розгортання немає [endpoint] allowed_origins"
foreign=0
for policy in "${policies[@]}"; do
  [ ! -e "$policy" ] || foreign=1
done
if [ "$foreign" = 1 ]; then
  ! "${sudo_cmd[@]}" quillmark-browser-policy write --deployment "$work/portals.ini" \
    || fail "quillmark-browser-policy переписала чужий файл політики"
  echo "Файл політики вже був на цьому комп'ютері: команда його не змінила, перевірку вмісту пропущено."
  checked_policies=()
else
  # Its own paths planted as links to a folder or a file elsewhere: refused, and nothing there
  # changes. A bracketed host that is no IPv6 address is refused too.
  mkdir -p "$work/outside"
  chmod 700 "$work/outside"
  echo 'not the policy' >"$work/outside/file"
  for planted in /var/lib/quillmark-browser-policy /var/lib/quillmark-browser-policy/written.sha256 \
    /var/lib/quillmark-browser-policy/created-folders /etc/chromium/policies/managed; do
    [ ! -e "$planted" ] && [ ! -L "$planted" ] || continue
    parent_made=
    if [ ! -d "$(dirname "$planted")" ]; then
      "${sudo_cmd[@]}" mkdir -p "$(dirname "$planted")"
      parent_made=$(dirname "$planted")
    fi
    target=$work/outside
    case $planted in *.sha256 | *-folders) target=$work/outside/file ;; esac
    "${sudo_cmd[@]}" ln -s "$target" "$planted"
    status=0
    "${sudo_cmd[@]}" quillmark-browser-policy write --deployment "$work/portals.ini" 2>"$work/error" || status=$?
    "${sudo_cmd[@]}" rm -f "$planted"
    [ -z "$parent_made" ] || "${sudo_cmd[@]}" rmdir -p --ignore-fail-on-non-empty "$parent_made"
    [ "$status" = 1 ] && grep -q 'символьним посиланням' "$work/error" \
      || fail "quillmark-browser-policy пройшла посилання $planted: $(cat "$work/error")"
    [ "$(stat -c %a "$work/outside")" = 700 ] && [ "$(ls -A "$work/outside")" = file ] \
      && [ "$(cat "$work/outside/file")" = 'not the policy' ] \
      || fail "quillmark-browser-policy змінила чуже через посилання $planted"
    for policy in "${policies[@]}"; do
      [ ! -e "$policy" ] || fail "quillmark-browser-policy записала $policy поруч із посиланням $planted"
    done
  done
  sed 's|^allowed_origins=.*|allowed_origins=https://[::::::::]|' "$work/portals.ini" >"$work/bracketed.ini"
  ! "${sudo_cmd[@]}" quillmark-browser-policy write --deployment "$work/bracketed.ini" 2>/dev/null \
    || fail "quillmark-browser-policy прийняла https://[::::::::]"
  # 10,000 origins: the time they take is shown here.
  { echo '[endpoint]'; printf 'allowed_origins='
    awk 'BEGIN { for (i = 1; i <= 10000; i++) printf "https://portal%d.example:%d, ", i, 1000 + i }'; echo
  } >"$work/many.ini"
  started=$(date +%s%N)
  "${sudo_cmd[@]}" quillmark-browser-policy write --deployment "$work/many.ini" >/dev/null \
    || fail "quillmark-browser-policy не записала 10 000 адрес"
  echo "10 000 адрес записано за $((($(date +%s%N) - started) / 1000000)) мс"
  [ "$(grep -c '"https://portal' "${policies[0]}")" = 10000 ] || fail "записано не всі 10 000 адрес"
  "${sudo_cmd[@]}" quillmark-browser-policy write --deployment "$work/portals.ini"
  expected='{
  "LocalNetworkAccessAllowedForUrls": [
    "https://portal.example",
    "https://intranet.example:8443",
    "http://127.0.0.2:8080"
  ]
}'
  for policy in "${policies[@]}"; do
    [ "$(cat "$policy")" = "$expected" ] || fail "у $policy не те: $(cat "$policy")"
    [ "$(stat -c '%a %U' "$policy")" = "644 root" ] || fail "$policy має права $(stat -c '%a %U' "$policy")"
  done
  "${sudo_cmd[@]}" quillmark-browser-policy show | grep -c 'записано цією командою' | grep -qx 2 \
    || fail "quillmark-browser-policy show не визнає своїх файлів"
  checked_policies=("${policies[@]}")
fi

echo "== Автозапуск"
autostart() {
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_DIRS=/etc/xdg dex --autostart --dry-run --environment GNOME 2>&1
}
autostart | grep -qx "Executing command: quillmark" || fail "автозапуск не бачить Квіллмарк: $(autostart)"
# Turned off the way the manual page says.
mkdir -p "$home/.config/autostart"
cp "/etc/xdg/autostart/$app_id.desktop" "$home/.config/autostart/"
echo Hidden=true >>"$home/.config/autostart/$app_id.desktop"
! autostart | grep -q "command: quillmark" || fail "вимкнений автозапуск усе одно запускає Квіллмарк: $(autostart)"

if [ "$installed_before" = 0 ]; then
  echo "== Видалення"
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y -qq quillmark
  [ ! -e /usr/bin/quillmark ] && [ ! -e /etc/quillmark ] && [ ! -e "/etc/xdg/autostart/$app_id.desktop" ] \
    || fail "після видалення пакета залишилися його файли"
  for policy in "${checked_policies[@]}"; do
    [ ! -e "$policy" ] || fail "після видалення пакета залишився файл політики $policy"
  done
  [ ! -e /var/lib/quillmark-browser-policy ] || fail "після видалення пакета залишився /var/lib/quillmark-browser-policy"
elif [ ${#checked_policies[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" quillmark-browser-policy remove
fi
echo "Пакет перевірено: $(basename "$deb")"
