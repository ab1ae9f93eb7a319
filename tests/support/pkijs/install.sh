#!/bin/sh
# Installs PKI.js and its dependencies from package-lock.json into node_modules here, unless they
# are there already; test binaries running at once install it only once (a lock here).
set -eu
cd "$(dirname "$0")"
exec 9>.install.lock
flock 9
[ -d node_modules/pkijs ] && [ -d node_modules/asn1js ] && exit 0
npm ci --no-audit --no-fund --loglevel=error
