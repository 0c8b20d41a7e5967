#!/usr/bin/env bash
# The install as a user meets it: `cmake --install BUILD --prefix PREFIX`, then
# the installed program, library, pkg-config file and unit used from PREFIX.
#   install_test.sh setup|runs|pkgconfig|unit|verify|cleanup BUILD PREFIX [CC]
# Exit 77: the step's tool is missing here (ctest reports the step skipped).
set -euo pipefail
mode=$1 build=$2 prefix=$3 cc=${4:-cc}
unset LD_LIBRARY_PATH
fail() { echo "FAIL: $*" >&2; exit 1; }

# Libraries as the loader resolves them for $1: each of ours must come from $2/lib.
libsFrom() {
  local out
  out=$(ldd "$1")
  grep -q 'not found' <<<"$out" && fail "$1: $(grep 'not found' <<<"$out")"
  local lib path
  for lib in libmbserial libvornutil; do
    path=$(sed -n "s/^[[:space:]]*$lib\.so[^ ]* => \([^ ]*\) .*/\1/p" <<<"$out")
    if [ -z "$path" ] || [ "$(dirname "$(realpath "$path")")" != "$(realpath "$2/lib")" ]; then
      fail "$1: $lib not from $2/lib: $out"
    fi
  done
}

# The unit's command line for key $1 (ExecStart, ExecStartPre), without the
# prefix characters systemd allows before the path.
unitCommand() {
  sed -n "s/^$1=[-@:+!]*//p" "$prefix/lib/systemd/system/mbgateway.service"
}

case $mode in
setup)
  rm -rf "$prefix"
  "${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >"$prefix.log" || { cat "$prefix.log"; exit 1; }
  ;;
runs)
  exe=$prefix/bin/mbgateway
  libsFrom "$exe" "$prefix"
  "$exe" --check "$prefix/etc/mbgateway/gateway.cfg" >/dev/null || fail "--check on the installed example"
  readme=$prefix/share/doc/mbserial/README.md
  [ -f "$readme" ] || fail "no $readme"
  "$exe" --help | grep -qF "$readme" || fail "--help does not name $readme"
  # A copy of the tree (a device image, a tarball) runs from where it lands.
  moved=$prefix.moved
  rm -rf "$moved" && cp -a "$prefix" "$moved"
  libsFrom "$moved/bin/mbgateway" "$moved"
  "$moved/bin/mbgateway" --version >/dev/null
  "$moved/bin/mbgateway" --help | grep -qF "$moved/share/doc/mbserial/README.md" || fail "--help in a copy"
  rm -rf "$moved"
  ;;
pkgconfig)
  command -v pkg-config >/dev/null || exit 77
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  [ "$(pkg-config --variable=libdir mbserial)" = "$prefix/lib" ] || fail "libdir: $(pkg-config --variable=libdir mbserial)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # shellcheck disable=SC2046  # pkg-config prints separate words
  "$cc" -std=c11 -Wall -Werror -o "$work/consumer" "$(dirname "$0")/consumer.c" \
        $(pkg-config --cflags --libs mbserial) -Wl,-rpath,"$(pkg-config --variable=libdir mbserial)"
  libsFrom "$work/consumer" "$prefix"
  "$work/consumer"
  ;;
unit)
  cfg=$prefix/etc/mbgateway/gateway.cfg
  [ "$(unitCommand ExecStart)" = "$prefix/bin/mbgateway $cfg" ] || fail "ExecStart=$(unitCommand ExecStart)"
  pre=$(unitCommand ExecStartPre)
  [ "$pre" = "$prefix/bin/mbgateway --check $cfg" ] || fail "ExecStartPre=$pre"
  # What the service runs before each start passes on the installed file,
  # and stops a broken one.
  $pre >/dev/null || fail "$pre"
  broken=$(mktemp)
  trap 'rm -f "$broken"' EXIT
  printf '[MODBUS DATABASE]\nRegisters : 0\n[DATA MAP]\n1 2 3\n' >"$broken"
  if ${pre/"$cfg"/"$broken"} >/dev/null 2>&1; then fail "$pre took a broken file"; fi
  # systemctl reload: the unit's command, as the service manager runs it
  # with MAINPID set, makes the running gateway read its file again.
  reload=$(unitCommand ExecReload)
  [ -n "$reload" ] || fail "no ExecReload"
  running=$(mktemp -d)
  trap 'rm -rf "$broken" "$running"; [ -z "${gwpid:-}" ] || kill "$gwpid" 2>/dev/null || true' EXIT
  printf '[MODBUS DATABASE]\nShared Memory : N\n[MODBUS TCP SERVER]\nPort : 0\n' >"$running/gateway.cfg"
  "$prefix/bin/mbgateway" "$running/gateway.cfg" >"$running/out" 2>&1 &
  gwpid=$!
  seen() { for _ in $(seq 100); do grep -q "$1" "$running/out" && return 0; sleep 0.05; done; return 1; }
  seen "mbgateway: running" || fail "the gateway did not start: $(cat "$running/out")"
  MAINPID=$gwpid sh -c "$reload" || fail "ExecReload=$reload"
  seen "reload: nothing changed" || fail "ExecReload=$reload did not reload: $(cat "$running/out")"
  kill "$gwpid" && wait "$gwpid" || fail "the gateway did not stop"
  gwpid=
  # The README offers IPv6 addresses for network lines and the broker, and
  # ptys as devices: the sandbox lets them through.
  families=$(sed -n 's/^RestrictAddressFamilies=//p' "$prefix/lib/systemd/system/mbgateway.service")
  for f in AF_INET AF_INET6 AF_UNIX; do
    grep -qw "$f" <<<"$families" || fail "RestrictAddressFamilies=$families has no $f"
  done
  for d in /dev/ptmx char-pts; do
    grep -qx "DeviceAllow=$d rw" "$prefix/lib/systemd/system/mbgateway.service" || fail "no DeviceAllow=$d"
  done
  ;;
verify)
  command -v systemd-analyze >/dev/null || exit 77
  # Warnings about units of this machine that have nothing to do with ours
  # are left aside; every line that names our unit is a fault.
  out=$(systemd-analyze verify "$prefix/lib/systemd/system/mbgateway.service" 2>&1) || { echo "$out"; exit 1; }
  if grep -i 'mbgateway' <<<"$out"; then fail "systemd-analyze verify"; fi
  ;;
cleanup)
  rm -rf "$prefix" "$prefix.log" "$prefix.moved"
  ;;
*) echo "unknown step $mode" >&2; exit 2 ;;
esac
