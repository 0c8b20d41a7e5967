#!/usr/bin/env bash
# Reproducible packages: two clones of the checkout's HEAD at different paths
# (different lengths too), each packaged by its own scripts/package, give the
# same .deb files byte for byte (the debug symbol packages included).
#   tests/install/repro_test.sh [ARCH]
# Committed changes only: a clone has no uncommitted ones.
set -euo pipefail
cd "$(dirname "$0")/../.."
arch=${1:-$(dpkg --print-architecture)}
work=$(mktemp -d /tmp/mbs-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT
a=$work/a
b=$work/another/much/longer/path/b
for d in "$a" "$b"; do
  git clone -q --no-hardlinks . "$d"
  (cd "$d" && scripts/package "$arch" >"$d.log" 2>&1) || { tail -30 "$d.log"; echo "FAIL: scripts/package in $d" >&2; exit 1; }
done
sums() { (cd "$1/build-pkg-$arch" && sha256sum ./*.deb); }
if ! diff <(sums "$a") <(sums "$b"); then
  command -v diffoscope >/dev/null && for f in "$a/build-pkg-$arch"/*.deb; do
    diffoscope "$f" "$b/build-pkg-$arch/${f##*/}" | head -40 || true
  done
  echo "FAIL: the packages of two clones differ" >&2
  exit 1
fi
echo "repro_test: $arch: $(sums "$a" | wc -l) packages identical from $a and $b:"
sums "$a" | sed 's/^/  /'
