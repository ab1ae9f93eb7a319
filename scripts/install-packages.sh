#!/usr/bin/env bash
# Installs the Debian packages Quillmark needs to build, run and test, and the ones named as
# arguments. Does nothing when all are there already; otherwise refreshes the package lists first.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  qt6-base-dev libgl-dev libxkbcommon-dev
  libboost-dev libcurl4-openssl-dev libssl-dev openssl libsecret-1-dev gnome-keyring dbus
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth imagemagick hyperfine time bc curl fonts-dejavu-core fonts-liberation tinyproxy
  chromium firefox-esr clang libclang-rt-14-dev
  libp11-dev libp11-kit-dev p11-kit-modules softhsm2 opensc
  gnutls-bin gpgsm faketime strace
  python3-asn1crypto python3-cryptography
  "$@"
)

# Node and npm for the PKI.js verifier of the tests (tests/support/pkijs), only where the commands
# are missing: Debian's npm package conflicts with a node installed otherwise (NodeSource, nvm).
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Встановлення пакетів: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
