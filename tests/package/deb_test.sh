#!/usr/bin/env bash
# The Debian packages, built with debhelper for i386 (scripts/make-deb.sh), checked by
# lintian and for their hardening, installed with dpkg -i
# in the sandbox (so the machine's own /usr, /etc and package database stay untouched),
# used as installed, and removed again.
#
#   tests/package/deb_test.sh BUILD_DIR
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
out="$build/deb"

if [ "$(id -u)" -ne 0 ]; then
  echo "deb_test: needs root for dpkg in the sandbox; skipped"
  exit 77
fi

# The packages' own build folder is kept between runs: a later build is incremental.
rm -rf "$out" "$build/deb-package"
debbuild="$build/deb-build"
"$src/scripts/make-deb.sh" "$out" "$debbuild"

# Files added to package/ are shipped without a change to the packaging, with their modes: a
# second, incremental build with two more files, made while the packages above are checked
# and used (it writes only its own folder, the build folder and the tree's debian/). It runs
# in a process group of its own, so that a test that stops early stops the whole build.
cp -r "$src/package" "$build/deb-package"
printf 'KERNEL=="sd*"\n' > "$build/deb-package/09-local-secupd.rules"
printf '#!/bin/sh\nexit 0\n' > "$build/deb-package/getLbl"
chmod 0755 "$build/deb-package/getLbl"
TARN_PACKAGE_DIR="$build/deb-package" setsid -w "$src/scripts/make-deb.sh" "$out/extra" "$debbuild" >/dev/null &
extra=$!
inner=
cleanup() {
  # Its group, or the build itself while it has not made its group yet.
  kill -- -"$extra" 2>/dev/null || kill "$extra" 2>/dev/null || true
  wait "$extra" 2>/dev/null || true
  rm -rf "$build/deb-package" "$out/extra" ${inner:+"$inner"}
}
trap cleanup EXIT

# Every tag counts, down to the pedantic ones; the overrides in debian/ say why they stand.
lintian --no-cfg -I --pedantic --fail-on error,warning,info,pedantic "$out"/*.deb
[ -e "$out"/tarn-dbgsym_*.deb ] || { echo "deb_test: no debug symbols package" >&2; exit 1; }

# Compiled with dpkg-buildflags' hardening: every binary binds now, the program imports the
# stack protector's and the fortified functions' checks.
unpacked="$build/deb-unpacked"
rm -rf "$unpacked"
for deb in "$out"/tarn_*.deb "$out"/tarn-sim_*.deb; do dpkg-deb -x "$deb" "$unpacked"; done
while IFS= read -r -d '' f; do
  if head -c4 "$f" | grep -q 'ELF'; then
    readelf -d "$f" | grep -q 'BIND_NOW' || { echo "deb_test: ${f#$unpacked} is not linked with -z now" >&2; exit 1; }
  fi
done < <(find "$unpacked" -type f -print0)
imports=$(nm -D "$unpacked/usr/lib/tarn/sastarnie")
grep -q ' U __stack_chk_fail@' <<< "$imports" || { echo "deb_test: sastarnie has no stack protector" >&2; exit 1; }
grep -Eq ' U __[a-z0-9_]+_chk@' <<< "$imports" || { echo "deb_test: sastarnie has no fortified functions" >&2; exit 1; }
rm -rf "$unpacked"
dpkg-deb -f "$out"/tarn_*.deb Depends | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' || { echo "deb_test: Depends without the libc version" >&2; exit 1; }
dpkg-deb -f "$out"/tarn_*.deb Depends | grep -Eq '(^|, )gpgv(,|$)' || { echo "deb_test: tarn does not depend on gpgv" >&2; exit 1; }

# Inside the sandbox: a copy of the package database, so that dpkg records nothing on
# the machine; /usr and /etc are the sandbox's overlays.
inner=$(mktemp "$build/deb-inner.XXXXXX.sh")
cat > "$inner" <<'EOF'
set -euo pipefail
out=$1
fail() { echo "deb_test: $*" >&2; exit 1; }
cp -a /var/lib/dpkg /tmp/dpkg
# Minimal images exclude manual pages from installs; these ones are under test.
dpkg=(dpkg --admindir=/tmp/dpkg --log=/tmp/dpkg.log --no-triggers --path-include='/usr/share/man/*')
"${dpkg[@]}" -i "$out"/tarn_*.deb "$out"/tarn-sim_*.deb

# The program, from the command path and from its own folder.
set +e
banner=$(/usr/sbin/sastarnie -v)
rc=$?
set -e
[ "$rc" = 9 ] || fail "sastarnie -v exit code $rc, expected 9"
grep -qx "Firmware Download Program v.6.0" <<< "$banner" || fail "no version banner: $banner"
[ -f /usr/lib/tarn/secupd_udev.rules ] || fail "package files are not beside the program"
[ ! -e /usr/lib/tarn/package.xml ] || fail "the example package.xml is installed where the program reads it"
warnings=$(MANWIDTH=80 man --warnings -l /usr/share/man/man8/sastarnie.8.gz 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man page warnings: $warnings"
man -l /usr/share/man/man8/sastarnie.8.gz 2>/dev/null | grep -q "EXIT STATUS" || fail "man page does not render"

# The installed simulated server runs the installed program against the demo world.
cp -r /usr/share/tarn-sim/worlds/demo /tmp/world
mkdir /tmp/run
doc=$(cd /tmp && env -u LD_PRELOAD -u TARN_SIM_WORLD tarn-sim sandbox --world /tmp/world --cwd /tmp/run -- /usr/lib/tarn/sastarnie -i)
grep -q '<SVMInventory lang="en"><Device ' <<< "$doc" || fail "inventory through the installed sandbox: $doc"
grep -q '"op": *"ctrl_info"' /tmp/world/journal.jsonl || fail "the installed storage library journalled nothing"

# The installed program checks an image folder's SHA256SUMS: a wrong digest refuses the update
# (status 32, exit 2), the right one lets the check run through.
mkdir /tmp/fw
tarn-sim mkimage raid /tmp/fw/FW1.rom --set package=6.2.0-0013 --set flashable=1000:0060:1bee:1f0a
printf '%064d  FW1.rom\n' 0 > /tmp/fw/SHA256SUMS
update() {
  (cd /tmp && env -u LD_PRELOAD -u TARN_SIM_WORLD tarn-sim sandbox --world /tmp/world --cwd /tmp/run --keep /tmp/fw -- \
    /usr/lib/tarn/sastarnie -u -check -s /tmp/fw)
}
set +e
doc=$(update)
rc=$?
set -e
[ "$rc" = 2 ] && grep -q '<Message id="32">' <<< "$doc" || fail "a wrong SHA256SUMS is not refused (exit $rc): $doc"
(cd /tmp/fw && sha256sum FW1.rom > SHA256SUMS)
doc=$(update) || fail "a matching SHA256SUMS is refused: $doc"
grep -q '<Message id="31">' <<< "$doc" || fail "the check run names no controller: $doc"

# The front command runs the installed program from its package folder and reads its
# document and the history with the installed reader.
table=$(cd /tmp && env -u LD_PRELOAD -u TARN_SIM_WORLD -u TARN_PROGRAM -u TARN_PYTHON_LIB tarn-sim sandbox \
  --world /tmp/world --cwd /tmp/run -- /usr/bin/tarn devices)
grep -q '^DEVICE .*INSTALLED$' <<< "$table" || fail "tarn devices: $table"
grep -q '^Vireo SAS 6/i Integrated Controller 0 ' <<< "$table" || fail "tarn devices lists no controller: $table"
(cd /tmp && env -u LD_PRELOAD -u TARN_SIM_WORLD -u TARN_PROGRAM -u TARN_PYTHON_LIB tarn-sim sandbox \
  --world /tmp/world --cwd /tmp/run -- /usr/bin/tarn history --json) | python3 -m json.tool > /dev/null ||
  fail "tarn history --json"
warnings=$(MANWIDTH=80 man --warnings -l /usr/share/man/man1/tarn.1.gz 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "tarn(1) warnings: $warnings"

(cd /tmp && env -u LD_PRELOAD -u TARN_SIM_WORLD tarn-sim sandbox --world /tmp/world --cwd /tmp/run -- \
  /usr/bin/tarn-sim capture --out /tmp/run/captured) || fail "tarn-sim capture failed"
grep -q '"package_version"' /tmp/run/captured/storage.json || fail "the capture wrote no controller"

# Installed, from any folder: /usr/sbin/sastarnie runs the program in its package folder,
# relative paths stay the caller's, and the rollback copy is filed under the component ID
# of the package.xml beside the images.
rm -rf /tmp/world && cp -r /usr/share/tarn-sim/worlds/demo /tmp/world
mkdir -p /srv/pkg
tarn-sim mkimage raid /srv/pkg/FW1.rom --set package=6.2.0-0013 --set flashable=1000:0060:1bee:1f0a >/dev/null
printf '<?xml version="1.0"?><SoftwareComponent><SupportedDevices><Device componentID="%s"/></SupportedDevices></SoftwareComponent>' 7C3E > /srv/pkg/package.xml
update_from_root() { # the update from /, with the document in /root/out.xml (relative to /)
  (cd /tmp && env -u LD_PRELOAD -u TARN_SIM_WORLD tarn-sim sandbox --world /tmp/world --cwd /usr/lib/tarn --keep /root -- \
    /bin/sh -c 'cd / && exec /usr/sbin/sastarnie -u -s srv/pkg -o root/out.xml -debug root/dbg.log' "$@")
}
set +e; update_from_root; rc=$?; set -e
[ "$rc" = 0 ] || fail "installed update from /: exit code $rc"
grep -q '<Message id="0">' /root/out.xml || fail "installed update: $(cat /root/out.xml)"
stored=$(cd /tmp/world/partitions/KRS022 && find . -type f | sort | tr '\n' ' ')
[ "$stored" = "./7C3E/current/FW1.rom ./7C3E/current/package.xml " ] || fail "store after the installed update: $stored"
cmp -s /srv/pkg/package.xml /tmp/world/partitions/KRS022/7C3E/current/package.xml || fail "another package.xml was copied"
first=$(cat /root/out.xml)

# Without any package.xml: the store is untouched, the document and exit code are the same,
# and a person at a terminal is told (standard error on a pty).
rm /srv/pkg/package.xml
rm -rf /tmp/world && cp -r /usr/share/tarn-sim/worlds/demo /tmp/world
set +e
SHELL=/bin/bash script -qec "$(declare -f update_from_root); update_from_root" /tmp/pty.log >/dev/null; rc=$?
set -e
[ "$rc" = 0 ] || fail "update without package.xml: exit code $rc"
[ "$(cat /root/out.xml)" = "$first" ] || fail "the document changed without package.xml: $(cat /root/out.xml)"
[ -z "$(find /tmp/world/partitions/KRS022 -type f 2>/dev/null)" ] || fail "the store was written without package.xml"
grep -q 'the rollback copy into the embedded store was not made: no package.xml in the image folder or the current folder (KAL error 53)' /tmp/pty.log \
  || fail "no terminal line: $(cat /tmp/pty.log)"
grep -q 'KAL_PACKAGEXMLERROR (53)' /root/dbg.log || fail "the debug log does not say why"

# ... with its own pieces, not those of the build tree it was made from.
env=$(cd /tmp && env -u LD_PRELOAD tarn-sim sandbox -- /usr/bin/env)
grep -q '^LD_PRELOAD=/usr/lib/tarn-sim/sim/preload/' <<< "$env" || fail "installed sandbox preloads: $(grep LD_PRELOAD <<< "$env")"

"${dpkg[@]}" -r tarn tarn-sim
for f in /usr/lib/tarn/sastarnie /usr/sbin/sastarnie /usr/bin/tarn /usr/lib/tarn/python /usr/bin/tarn-sim \
  /usr/lib/tarn-sim/sim/tarn-sandbox; do
  [ ! -e "$f" ] || fail "$f left after removal"
done
echo "deb_test: installed, used and removed"
EOF
"$build/sim/tarn-sandbox" -- /bin/bash "$inner" "$out"

wait "$extra" || { echo "deb_test: the build with added package files failed" >&2; exit 1; }
listing=$(dpkg-deb -c "$out"/extra/tarn_*.deb)
grep -Eq '^-rw-r--r-- root/root .* \./usr/lib/tarn/09-local-secupd\.rules$' <<< "$listing" || { echo "deb_test: a new package file is not shipped" >&2; exit 1; }
grep -Eq '^-rwxr-xr-x root/root .* \./usr/lib/tarn/getLbl$' <<< "$listing" || { echo "deb_test: an executable package file lost its mode" >&2; exit 1; }
