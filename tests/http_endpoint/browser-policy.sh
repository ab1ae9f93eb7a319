#!/usr/bin/env bash
# The administrators' command quillmark-browser-policy on a folder that stands for /: what it
# writes from the deployment file, the origins it refuses, and the files it never touches.
#   tests/http_endpoint/browser-policy.sh SOURCE_DIR
set -euo pipefail
command=$1/data/quillmark-browser-policy
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAILED: $*" >&2
  failed=1
}
chromium=etc/chromium/policies/managed/quillmark.json
chrome=etc/opt/chrome/policies/managed/quillmark.json

# A fresh root with /etc/chromium as Debian's package leaves it, and a deployment file.
fresh() {
  rm -rf "$work/root"
  mkdir -p "$work/root/etc/chromium" "$work/root/var/lib"
  echo '{}' >"$work/root/etc/chromium/master_preferences"
  printf '%s\n' "[servers]" "1=00" "[endpoint]" "$1" "[other]" "allowed_origins=https://not-this.example" \
    >"$work/deployment.ini"
}
policy() { sh "$command" "$@" --root "$work/root"; }
write() { policy write --deployment "$work/deployment.ini"; }
listing() { (cd "$work/root" && find . | sort); }

# Written as browsers read it, to both files, from the forms the program reads too.
fresh 'allowed_origins = https://portal.example, "http://127.0.0.2:8080/"	https://[::1]:8443 ; the portals'
write >/dev/null || fail "write failed"
expected='{
  "LocalNetworkAccessAllowedForUrls": [
    "https://portal.example",
    "http://127.0.0.2:8080",
    "https://[::1]:8443"
  ]
}'
for file in $chromium $chrome; do
  [ "$(cat "$work/root/$file" 2>/dev/null)" = "$expected" ] || fail "$file: $(cat "$work/root/$file" 2>&1)"
  [ "$(stat -c %a "$work/root/$file")" = 644 ] || fail "$file is not mode 644"
done
[ "$(policy show | grep -c 'записано цією командою')" = 2 ] || fail "show does not own its files"
# Written again, then with other origins: its own files are replaced. Removed again: nothing of it
# is left, and the folder that was there before stays.
fresh 'allowed_origins=https://portal.example'
before=$(listing)
write >/dev/null && write >/dev/null || fail "writing twice failed"
printf '%s\n' "[endpoint]" "allowed_origins=https://intranet.example:8443" >"$work/deployment.ini"
write >/dev/null || fail "rewriting with another origin failed"
grep -q '"https://intranet.example:8443"' "$work/root/$chromium" && ! grep -q portal "$work/root/$chromium" \
  || fail "the rewrite did not replace the origins: $(cat "$work/root/$chromium")"
policy remove >/dev/null || fail "remove failed"
[ "$(listing)" = "$before" ] || fail "remove left: $(diff <(echo "$before") <(listing))"

# Origins that are not what a browser sends, or that would break out of the JSON text: refused,
# and nothing is written.
for origin in 'https://Portal.example' 'https://portal.example/path' 'https://portal.example?x=1' \
  'javascript:alert(1)' 'ftp://portal.example' 'https://user@portal.example' 'https://*.example' \
  'https://-bad.example' 'https://portal.example:0' 'https://portal.example:65536' \
  'https://portal.example:0443' 'https://portal.example:443' 'http://portal.example:80' \
  'https://a.example\' 'https://a.example\",\"https://b.example' 'https://a.example{}' \
  'https://portal.example https://b.example/x' 'https://[::1' 'https://'; do
  fresh "allowed_origins=$origin"
  before=$(listing)
  if write >/dev/null 2>"$work/error"; then
    fail "accepted: $origin"
  fi
  grep -q 'нічого не записано\|немає адрес' "$work/error" || fail "no clear error for $origin: $(cat "$work/error")"
  [ "$(listing)" = "$before" ] || fail "wrote something for $origin"
done
fresh '; allowed_origins=https://portal.example'
! write >/dev/null 2>&1 || fail "a deployment file without origins wrote a policy"

# A policy file of the same name that another hand wrote: neither replaced nor removed, and the
# other browser's file is not written either.
fresh 'allowed_origins=https://portal.example'
mkdir -p "$(dirname "$work/root/$chromium")"
echo '{"LocalNetworkAccessAllowedForUrls": ["https://theirs.example"]}' >"$work/root/$chromium"
before=$(listing)
! write >/dev/null 2>&1 || fail "write replaced a file it did not write"
! policy remove >/dev/null 2>&1 || fail "remove said nothing of a file it did not write"
grep -q theirs "$work/root/$chromium" || fail "a file it did not write was changed"
[ "$(listing)" = "$before" ] || fail "something was written beside a file it did not write"

# Its own file changed by hand afterwards, or replaced by a link: the administrator's now.
for change in edit link; do
  fresh 'allowed_origins=https://portal.example'
  write >/dev/null
  if [ $change = edit ]; then
    sed -i 's/portal/changed/' "$work/root/$chrome"
  else
    cp "$work/root/$chrome" "$work/other.json"
    ln -sf "$work/other.json" "$work/root/$chrome"
  fi
  ! write >/dev/null 2>&1 || fail "write replaced its file after a change ($change)"
  ! policy remove >/dev/null 2>&1 || fail "remove took its file after a change ($change)"
  [ -e "$work/root/$chrome" ] || fail "the changed file was removed ($change)"
  [ ! -e "$work/root/$chromium" ] || fail "the unchanged file was not removed ($change)"
done
grep -q portal "$work/other.json" || fail "the link's target was changed"

# IPv6 hosts only as browsers write them; anything else in brackets is refused.
for origin in 'https://[::]' 'http://[2001:db8::1]' 'https://[1:0:0:2::3]:8443' 'https://[fe80::1:0:0:1]' \
  'https://[1:2:3:4:5:6:7:8]'; do
  fresh "allowed_origins=$origin"
  write >/dev/null 2>"$work/error" || fail "refused $origin: $(cat "$work/error")"
done
for origin in 'https://[::::::::]' 'https://[:::]' 'https://[1::2::3]' 'https://[::1:]' 'https://[:1::]' \
  'https://[0:0:0:0:0:0:0:1]' 'https://[::0001]' 'https://[::FFFF]' 'https://[::ffff:1.2.3.4]' \
  'https://[1:0::2]' 'https://[1:2:3:4:5:6:7::]' 'https://[1:2:3:4:5:6:7:8:9]' 'https://[12345::]' \
  'https://[]' 'https://[::1]x'; do
  fresh "allowed_origins=$origin"
  if write >/dev/null 2>"$work/error"; then
    fail "accepted: $origin"
  fi
  grep -q 'нічого не записано' "$work/error" || fail "no clear error for $origin: $(cat "$work/error")"
done

# The command's own paths planted as links to a folder or file elsewhere, or a folder it made that
# the record no longer names: refused, or left, and nothing outside changes.
outside=$work/outside
plant() {
  fresh 'allowed_origins=https://portal.example'
  rm -rf "$outside"
  mkdir -p "$outside/folder"
  chmod 700 "$outside/folder"
  echo 'not the policy' >"$outside/file"
  case $1 in
    record) ln -s "$outside/folder" "$work/root/var/lib/quillmark-browser-policy" ;;
    sums | folders)
      mkdir -p "$work/root/var/lib/quillmark-browser-policy"
      name=written.sha256
      [ "$1" = sums ] || name=created-folders
      ln -s "$outside/file" "$work/root/var/lib/quillmark-browser-policy/$name"
      ;;
    managed)
      mkdir -p "$work/root/etc/chromium/policies"
      ln -s "$outside/folder" "$work/root/etc/chromium/policies/managed"
      ;;
    parent) ln -s "$outside/folder" "$work/root/etc/opt" ;;
  esac
}
outside_as_planted() {
  [ "$(stat -c %a "$outside/folder")" = 700 ] && [ -z "$(ls -A "$outside/folder")" ] \
    && [ "$(cat "$outside/file")" = 'not the policy' ]
}
for planted in record sums folders managed parent; do
  for action in write remove show; do
    plant $planted
    if [ $action = write ]; then
      status=0
      write >/dev/null 2>"$work/error" || status=$?
    else
      status=0
      policy $action >/dev/null 2>"$work/error" || status=$?
    fi
    [ "$status" = 1 ] || fail "$action went on through the $planted link (status $status)"
    grep -q 'символьним посиланням' "$work/error" || fail "no clear error for the $planted link: $(cat "$work/error")"
    outside_as_planted || fail "$action through the $planted link changed something outside"
    [ ! -e "$work/root/$chrome" ] || fail "$action wrote beside the $planted link"
  done
done
# Owned by another user (only root can make that here).
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1; then
  fresh 'allowed_origins=https://portal.example'
  mkdir -p "$work/root/etc/opt/chrome/policies/managed"
  chown nobody "$work/root/etc/opt/chrome/policies"
  ! write >/dev/null 2>"$work/error" || fail "write went on through a folder another user owns"
  grep -q 'належить не root' "$work/error" || fail "no clear error for a folder of another user"
fi
# Lines added to the record of the folders it made, and a folder it made replaced by another:
# remove takes away only the folders it made itself.
fresh 'allowed_origins=https://portal.example'
write >/dev/null
mkdir -p "$work/root/etc/added" "$work/root/etc/also-added"
printf '%s\n' "$work/root/etc/added" "1 2 $work/root/etc/also-added" \
  >>"$work/root/var/lib/quillmark-browser-policy/created-folders"
# Moved aside before the other is made, so that the new folder cannot get the old one's inode.
mv "$work/root/etc/opt/chrome/policies/managed" "$work/root/etc/aside"
mkdir "$work/root/etc/opt/chrome/policies/managed"
rm -rf "$work/root/etc/aside"
policy remove >/dev/null 2>&1 || true
[ -d "$work/root/etc/added" ] && [ -d "$work/root/etc/also-added" ] || fail "remove took a folder it did not make"
[ -d "$work/root/etc/opt/chrome/policies/managed" ] || fail "remove took a folder made in place of its own"
[ ! -e "$work/root/etc/chromium/policies" ] || fail "remove left a folder it made"

# 10,000 origins in one line, written whole; the time it took is shown, not judged here.
fresh 'allowed_origins=https://portal.example'
{
  echo '[endpoint]'
  printf 'allowed_origins='
  awk 'BEGIN { for (i = 1; i <= 10000; i++) printf "https://portal%d.example:%d, ", i, 1000 + i }'
  echo
} >"$work/deployment.ini"
started=$(date +%s%N)
write >/dev/null || fail "10,000 origins were not written"
echo "10,000 origins written in $((($(date +%s%N) - started) / 1000000)) ms"
[ "$(grep -c '"https://portal' "$work/root/$chromium")" = 10000 ] || fail "not every one of 10,000 origins was written"

# Its help, in the language of its other messages.
help=$(sh "$command" --help) || fail "--help failed"
grep -q 'write \[--deployment ФАЙЛ\]' <<<"$help" && grep -q 'виконує лише root' <<<"$help" \
  || fail "--help is not the Ukrainian help: $help"
! grep -qi 'usage\|lets the web pages' <<<"$help" || fail "--help still speaks English: $help"

[ "$failed" = 0 ] && echo "quillmark-browser-policy: all checks passed"
exit "$failed"
