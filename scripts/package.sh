#!/usr/bin/env bash
# Builds the Debian package of Quillmark and prints the path of the .deb (its last line).
#   scripts/package.sh
# The package is built from a clean copy of the tree in build-deb/quillmark-VERSION/: the
# committed files with any uncommitted changes to them, so that build folders and untracked files
# stay out. The .deb, the debug symbols and the .changes file land in build-deb/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh debhelper dpkg-dev lintian desktop-file-utils appstream librsvg2-bin

fail() {
  echo "$*" >&2
  exit 1
}

# One version everywhere: the project's, the changelog's and the AppStream release's.
version=$(sed -n 's/^project(Quillmark VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "У CMakeLists.txt не знайдено версії проєкту."
changelog=$(dpkg-parsechangelog -S Version)
[ "$changelog" = "$version" ] \
  || fail "Версія в debian/changelog ($changelog) не збігається з версією проєкту ($version)."
grep -q "<release version=\"$version\"" data/ua.tarvelyn.Quillmark.metainfo.xml \
  || fail "У data/ua.tarvelyn.Quillmark.metainfo.xml немає випуску $version."

# The committed 64 px icon is the SVG rendered at that size.
difference=$(rsvg-convert -w 64 -h 64 data/icons/quillmark.svg \
  | compare -metric AE -fuzz 3% png:- data/icons/quillmark.png null: 2>&1) || true
[ "$difference" = 0 ] \
  || fail "data/icons/quillmark.png не відповідає quillmark.svg (різних пікселів: $difference); перемалюйте: rsvg-convert -w 64 -h 64 data/icons/quillmark.svg -o data/icons/quillmark.png"

out=$PWD/build-deb
source=$out/quillmark-$version
rm -rf "$out"
mkdir -p "$source"
untracked=$(git ls-files --others --exclude-standard)
[ -z "$untracked" ] || echo "До пакета не потраплять файли, яких git не відстежує (git add їх додасть):"$'\n'"$untracked"
tree=$(git stash create)
git archive --format=tar "${tree:-HEAD}" | tar -x -C "$source"

# Rebuilds on a developer's machine reuse the shared compiler cache (debhelper moves HOME away).
if command -v ccache >/dev/null; then
  CCACHE_DIR=${CCACHE_DIR:-$(ccache --get-config cache_dir)}
  export CCACHE_DIR
fi
(cd "$source" && dpkg-buildpackage -us -uc -b -J"$(nproc)")

deb=$out/quillmark_${version}_amd64.deb
[ -f "$deb" ] || fail "Пакет $deb не зібрано."
echo "Пакет зібрано: $deb"
echo "$deb"
