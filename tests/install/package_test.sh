#!/usr/bin/env bash
# The Debian packages as a machine meets them, installed with dpkg into a
# throwaway root (as root):
#   tests/install/package_test.sh [ARCH]    the packages in build-pkg-ARCH/
#                                           (MBS_PKG_BUILD names another folder)
# dpkg --root with chrootless maintainer scripts (DPKG_ROOT set, as dpkg does
# for an image being built); the root starts with the host's account files
# only. Installed: the files where the packages put them, the conffile, the
# system user, the enabled unit; the installed gateway checks its shipped
# configuration and runs it as its user; removal keeps the changed conffile
# and the state, purge leaves the root as it was (but for the user, which
# stays). A cross
# architecture's programs run under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/../.."
host=$(dpkg --print-architecture)
arch=${1:-$host}
pkgdir=$(realpath -m "${MBS_PKG_BUILD:-build-pkg-$arch}")
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "package_test: needs root (dpkg --root, a user, setpriv)" >&2; exit 77; }

multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
debs=()
for p in libmbserial0 libmbserial-dev mbgateway; do
  f=$(ls "$pkgdir/${p}"_*_"$arch".deb 2>/dev/null | head -n1)
  [ -n "$f" ] || fail "no $p package for $arch in $pkgdir (scripts/package $arch makes them)"
  debs+=("$f")
done

root=$(mktemp -d /tmp/mbs-pkgroot.XXXXXX)
chmod 755 "$root"  # the gateway runs as mbgateway from here
gwpid=""
cleanup() {
  [ -z "$gwpid" ] || kill "$gwpid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
# What a Debian system with systemd has before any package of ours.
mkdir -p "$root/etc/systemd/system" "$root/var/lib/systemd" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
for f in passwd group shadow gshadow login.defs; do cp -p "/etc/$f" "$root/etc/$f"; done
before=$(cd "$root" && find . ! -path './var/lib/dpkg*' | sort)

# The packages' own dependencies (libc, libstdc++) are not in this root.
dpkg_root=(dpkg --root="$root" --force-script-chrootless --force-depends --force-architecture)
"${dpkg_root[@]}" -i "${debs[@]}" >"$root.log" 2>&1 || { cat "$root.log"; fail "dpkg -i"; }
rm -f "$root.log"

# ---- installed where it belongs ----
for f in usr/bin/mbgateway "usr/lib/$multiarch/libmbserial.so.0" "usr/lib/$multiarch/libvornutil.so.0" \
  "usr/lib/$multiarch/pkgconfig/mbserial.pc" usr/include/mbserial/mbserial.h usr/include/mbserial/vornutil.h \
  etc/mbgateway/gateway.cfg lib/systemd/system/mbgateway.service usr/share/man/man8/mbgateway.8.gz \
  usr/share/man/man5/mbgateway.cfg.5.gz usr/share/doc/mbgateway/copyright usr/share/doc/mbgateway/README.md; do
  [ -e "$root/$f" ] || fail "no /$f"
done
[ ! -e "$root/usr/include/vornutil.h" ] || fail "vornutil.h in /usr/include"
grep -q 'Expat\|MIT' "$root/usr/share/doc/libmbserial0/copyright" || fail "the copyright names no licence"
for f in usr/bin/mbgateway "usr/lib/$multiarch/libmbserial.so.0" "usr/lib/$multiarch/libvornutil.so.0"; do
  elf=$(readelf -hSd "$root/$f")
  ! grep -q 'RPATH\|RUNPATH' <<<"$elf" || fail "/$f has a RUNPATH"
  ! grep -q '\.symtab\|\.debug_info' <<<"$elf" || fail "/$f is not stripped"
done
machine=$(readelf -h "$root/usr/bin/mbgateway" | sed -n 's/^ *Machine: *//p')
case $arch in
  amd64) want='X86-64' ;; arm64) want='AArch64' ;; armhf) want='ARM' ;; s390x) want='IBM S/390' ;; *) want="$machine" ;;
esac
[[ $machine == *"$want"* ]] || fail "mbgateway for $machine, not $arch"
pcdir=$(PKG_CONFIG_SYSROOT_DIR="" PKG_CONFIG_LIBDIR="$root/usr/lib/$multiarch/pkgconfig" pkg-config --cflags mbserial | xargs)
[ "$pcdir" = "-I/usr/include/mbserial" ] || fail "pkg-config --cflags: $pcdir"
conffiles=$(dpkg-query --root="$root" -W -f='${Conffiles}' mbgateway)
grep -q '^ /etc/mbgateway/gateway.cfg ' <<<"$conffiles" || fail "gateway.cfg is no conffile: $conffiles"
account=$(grep '^mbgateway:' "$root/etc/passwd") || fail "postinst made no user mbgateway"
IFS=: read -r _ _ uid gid _ home shell <<<"$account"
[ "$uid" -lt 1000 ] && [ "$shell" = /usr/sbin/nologin ] || fail "not a system user: $account"
grep -q '^dialout:.*[:,]mbgateway\(,\|$\)' "$root/etc/group" || fail "mbgateway not in dialout"
[ -L "$root/etc/systemd/system/multi-user.target.wants/mbgateway.service" ] || fail "the unit is not enabled"

# ---- runs ----
run=()
if [ "$arch" != "$host" ]; then
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  case $arch in arm64) qemu=qemu-aarch64 ;; armhf) qemu=qemu-arm ;; *) qemu=qemu-$arch ;; esac
  # The recommended libraries (HTTP, MQTT, ...) are not in this root: the
  # target tree that scripts/package made holds the target's packages of them.
  tree=$pkgdir/target/root
  run=("$qemu" -L "/usr/$triplet" -E "LD_LIBRARY_PATH=$root/usr/lib/$multiarch:$tree/usr/lib/$multiarch:$tree/lib/$multiarch")
fi
export LD_LIBRARY_PATH=$root/usr/lib/$multiarch
gw=("${run[@]}" "$root/usr/bin/mbgateway")
cfg=$root/etc/mbgateway/gateway.cfg
"${gw[@]}" --check "$cfg" >"$root/check.out" 2>&1 || { cat "$root/check.out"; fail "--check on the shipped configuration"; }
rm -f "$root/check.out"
"${gw[@]}" --help | grep -qF "$root/usr/share/doc/mbgateway/README.md" || fail "--help does not name the README"

# As the service runs it: the shipped file, as the user mbgateway without
# root's groups, in IPC and network namespaces and a /dev/shm of its own, so
# that the shipped database key, lock name and ports (Modbus TCP 1502, HTTP
# 8080) meet nothing else on this machine. The file's serial devices need not
# exist (they are tried again).
out=$root/run.out
unshare --ipc --net --mount --propagation private sh -c '
  u=$0 g=$1 && shift && ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /dev/shm &&
  exec setpriv --reuid="$u" --regid="$g" --clear-groups --inh-caps=-all -- "$@"' \
  "$uid" "$gid" "${gw[@]}" "$cfg" >"$out" 2>&1 &
gwpid=$!
for _ in $(seq 200); do
  grep -q 'mbgateway: running' "$out" && break
  kill -0 "$gwpid" 2>/dev/null || break
  sleep 0.05
done
grep -q 'mbgateway: running' "$out" || fail "the installed gateway did not start as mbgateway: $(cat "$out")"
# One exchange with 127.0.0.1:PORT of the gateway's network namespace: the
# request's bytes (printf format) in, the first N bytes of the answer out.
exchange() {  # port request-format n
  nsenter --target "$gwpid" --net bash -c '
    exec 3<>"/dev/tcp/127.0.0.1/$0" || exit 1
    printf "$1" >&3
    timeout 10 head -c "$2" <&3 | od -An -tx1 | tr -d " \n"' "$@"
}
port=$(sed -n 's/.*Modbus TCP on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -n1)
reply=$(exchange "$port" '\x00\x07\x00\x00\x00\x06\x01\x03\x00\x00\x00\x01' 11)
[[ $reply == 00070000000501030200* ]] || fail "read of register 0 over Modbus TCP port $port: ${reply:-nothing}"
# The shipped file turns HTTP on: libmicrohttpd, a recommended library, loads.
if http=$(sed -n 's/.*HTTP on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -n1) && [ -n "$http" ]; then
  status=$(exchange "$http" 'GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' 12)
  [ "$status" = "485454502f312e3120323030" ] || fail "GET /api/status on port $http: ${status:-nothing}"
fi
# Its user: unshare, sh and setpriv each exec the next, so the process
# started is the gateway (under qemu, the emulator running it).
owner=$(ps -o uid= -p "$gwpid" | tr -d ' ')
[ "$owner" = "$uid" ] || fail "the gateway runs as uid $owner, not mbgateway ($uid)"
kill "$gwpid"
rc=0
wait "$gwpid" || rc=$?
gwpid=""
[ $rc -eq 0 ] || fail "the gateway's stop: status $rc: $(cat "$out")"
rm -f "$out"

# ---- removal and purge ----
echo "# changed here" >>"$cfg"
# The service's state, as systemd's StateDirectory makes it for the buffer.
mkdir -p "$root/var/lib/mbgateway" && : >"$root/var/lib/mbgateway/mqtt-buffer.sqlite"
"${dpkg_root[@]}" -r mbgateway libmbserial-dev libmbserial0 >/dev/null 2>&1 || fail "dpkg -r"
grep -q '^# changed here' "$cfg" || fail "removal did not keep the changed conffile"
[ -e "$root/var/lib/mbgateway/mqtt-buffer.sqlite" ] || fail "removal did not keep the state"
[ ! -e "$root/usr/bin/mbgateway" ] || fail "removal left the program"
"${dpkg_root[@]}" -P mbgateway libmbserial-dev libmbserial0 >/dev/null 2>&1 || fail "dpkg -P"
after=$(cd "$root" && find . ! -path './var/lib/dpkg*' | sort)
# The user stays, and with it useradd's backups of the account files.
left=$(comm -13 <(echo "$before") <(echo "$after") | grep -vx '\./etc/\(passwd\|group\|shadow\|gshadow\)-' || true)
[ -z "$left" ] || fail "purge left: $left"
echo "package_test: $arch: installed, --check, ran as mbgateway (uid $uid): Modbus TCP port $port${http:+, HTTP port $http}; removed, purged clean"
