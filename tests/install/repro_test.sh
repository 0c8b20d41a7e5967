#!/usr/bin/env bash
# Reproducible packages: two checkouts at different paths (of different
# lengths), each packaged by its own scripts/package, give the same .deb
# files byte for byte, the debug symbol packages included.
#   tests/install/repro_test.sh [ARCH]
# A clone of HEAD at another path is packaged and compared with this
# checkout's build-pkg-ARCH/ (made first if missing). With uncommitted
# changes here, which a clone would not have, two clones are compared.
set -euo pipefail
cd "$(dirname "$0")/../.."
arch=${1:-$(dpkg --print-architecture)}
work=$(mktemp -d /tmp/mbs-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT

package() {  # checkout: its scripts/package, quietly unless it fails
  (cd "$1" && MBS_PKG_BUILD=build-pkg-$arch scripts/package "$arch" >"$work/package.log" 2>&1) ||
    { tail -30 "$work/package.log"; echo "FAIL: scripts/package in $1" >&2; exit 1; }
}
clone() { git clone -q --no-hardlinks . "$1" && package "$1"; }

a=$PWD
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  a=$work/a
  clone "$a"
elif ! ls "build-pkg-$arch"/mbgateway_*_"$arch".deb >/dev/null 2>&1; then
  package "$a"
fi
b=$work/another/much/longer/path/b
clone "$b"

sums() { (cd "$1/build-pkg-$arch" && sha256sum ./*.deb); }
if ! diff <(sums "$a") <(sums "$b"); then
  echo "FAIL: the packages made in $a and $b differ (diffoscope shows where)" >&2
  exit 1
fi
echo "repro_test: $arch: the packages made in $a and $b are identical:"
sums "$a" | sed 's/^/  /'
