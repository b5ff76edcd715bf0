#!/usr/bin/env bash
# Builds the Debian packages from an i386 build tree:
#   tarn      the program, the package files of package/ beside it, the front command
#             tarn with its document reader, the man pages;
#   tarn-sim  the simulated server (libraries, interposer, sandbox, capture, image builder,
#             the demo world) for rehearsals and integrators.
#
#   scripts/make-deb.sh BUILD_DIR OUT_DIR
#
# Everything under package/ (or TARN_PACKAGE_DIR) goes in, whatever its name, so files
# added there later are shipped without a change here; names beginning with a dot are
# placeholders and stay out. Dependencies are worked out from the libraries the
# binaries actually need, so that the packages install on a fresh machine.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: make-deb.sh BUILD_DIR OUT_DIR}" && pwd)
mkdir -p "${2:?usage: make-deb.sh BUILD_DIR OUT_DIR}"
out=$(cd "$2" && pwd)
version=$(sed -n 's/^project(Tarn VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arch=i386
maintainer="Tarn developers <tarn-devel@example.org>"
# Reproducible dates: the time of the last commit, else the build's.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)}
pkgdir=${TARN_PACKAGE_DIR:-$src/package}
stage=$(mktemp -d "$out/stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT

[ -x "$build/sastarnie" ] || { echo "make-deb: $build/sastarnie is missing; build the i386 preset" >&2; exit 1; }
objdump -f "$build/sastarnie" | grep -q "elf32-i386" || { echo "make-deb: $build/sastarnie is not a 32-bit program" >&2; exit 1; }

# install -m MODE SRC DEST, making the folders.
put() { install -D -m "$1" "$2" "$3"; }
# A binary as Debian ships it: without debug sections and notes of the build.
putbin() {
  put "$1" "$2" "$3"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$3"
}
gz() { gzip -9n < "$1" > "$2"; chmod 0644 "$2"; }

# The packages named in Depends: the owner of every library a binary needs.
depends() {
  local sonames pkgs=() so path owner
  sonames=$(for f in "$@"; do objdump -p "$f" | awk '/NEEDED/ {print $2}'; done | sort -u)
  for so in $sonames; do
    owner=""
    for dir in /usr/lib/i386-linux-gnu /lib/i386-linux-gnu /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu; do
      path="$dir/$so"
      [ -e "$path" ] || continue
      owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null || true)
      owner=${owner%%:*}
      [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || { echo "make-deb: no package owns $so" >&2; exit 1; }
    pkgs+=("$owner")
  done
  printf '%s\n' "${pkgs[@]}" | sort -u | paste -sd, | sed 's/,/, /g'
}

docs() { # PACKAGE ROOT: copyright and changelog of a native package
  local pkg=$1 root=$2
  mkdir -p "$root/usr/share/doc/$pkg"
  cat > "$root/usr/share/doc/$pkg/copyright" <<EOF
Tarn: firmware update package for the storage devices of a Linux server.

Copyright (C) 2026 Tarn developers. All rights reserved.
EOF
  chmod 0644 "$root/usr/share/doc/$pkg/copyright"
  printf '%s (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
    "$pkg" "$version" "$version" "$maintainer" "$(date -u -R -d "@$epoch")" > "$stage/changelog"
  gz "$stage/changelog" "$root/usr/share/doc/$pkg/changelog.gz"
}

control() { # PACKAGE ROOT DEPENDS DESCRIPTION...
  local pkg=$1 root=$2 deps=$3
  shift 3
  mkdir -p "$root/DEBIAN"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
  {
    echo "Package: $pkg"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)"
    echo "Depends: $deps"
    echo "Section: admin"
    echo "Priority: optional"
    printf 'Description: %s\n' "$1"
    shift
    for line in "$@"; do printf ' %s\n' "$line"; done
  } > "$root/DEBIAN/control"
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -exec touch -h -d "@$epoch" {} +
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${pkg}_${version}_${arch}.deb" >/dev/null
  echo "$out/${pkg}_${version}_${arch}.deb"
}

# ---- tarn ----
t="$stage/tarn"
putbin 0755 "$build/sastarnie" "$t/usr/lib/tarn/sastarnie"
# The example package.xml belongs to the demo: a package being applied carries its own.
(cd "$pkgdir" && find . -type f ! -name '.*' ! -path ./package.xml -printf '%P\n') | while read -r f; do
  mode=0644
  [ -x "$pkgdir/$f" ] && mode=0755
  put "$mode" "$pkgdir/$f" "$t/usr/lib/tarn/$f"
done
# On the command path, a front that runs the program in its package folder.
put 0755 "$src/src/front/sastarnie" "$t/usr/sbin/sastarnie"
mkdir -p "$t/usr/share/man/man8"
gz "$src/man/sastarnie.8" "$t/usr/share/man/man8/sastarnie.8.gz"
# The front command for people, with the reader of the documents it shares with the
# Ansible module.
put 0755 "$src/front/tarn" "$t/usr/bin/tarn"
put 0644 "$src/contrib/ansible/plugins/module_utils/tarn_documents.py" "$t/usr/lib/tarn/python/tarn_documents.py"
mkdir -p "$t/usr/share/man/man1"
gz "$src/man/tarn.1" "$t/usr/share/man/man1/tarn.1.gz"
docs tarn "$t"
# gpgv checks the signatures of image folders (run by path, /usr/bin/gpgv).
control tarn "$t" "$(depends "$t/usr/lib/tarn/sastarnie"), gpgv, python3:any" \
  "firmware update program for storage controllers, drives and enclosures" \
  "sastarnie inventories and updates the firmware of the storage devices of a" \
  "server: RAID controllers, SAS host bus adapters, SAS and SATA drives, the SAS" \
  "backplane and storage enclosures. It writes an XML inventory or execution" \
  "report, and copies applied controller images into the embedded flash store" \
  "behind the management controller for rollback."

# ---- tarn-sim ----
s="$stage/tarn-sim"
lib="$s/usr/lib/tarn-sim"
putbin 0755 "$build/sim/tarn-sandbox" "$lib/sim/tarn-sandbox"
putbin 0755 "$build/sim/tarn-sim-stub" "$lib/sim/tarn-sim-stub"
[ -x "$build/sim/tarn-sim-capture" ] && putbin 0755 "$build/sim/tarn-sim-capture" "$lib/sim/tarn-sim-capture"
for so in libstorelib.so libstorelibir.so; do
  putbin 0644 "$build/sim/storelib/$so" "$lib/sim/storelib/$so"
done
for d in "$build"/sim/preload/lib/*/; do
  d=$(basename "$d")
  putbin 0644 "$build/sim/preload/lib/$d/libtarnhost.so" "$lib/sim/preload/lib/$d/libtarnhost.so"
done
putbin 0644 "$build/sim/ipmi/libjoltipm32.so" "$lib/sim/ipmi/libjoltipm32.so"
put 0755 "$build/sim/ipmi/tarnmosaicinstall.sh" "$lib/sim/ipmi/tarnmosaicinstall.sh"
put 0755 "$src/sim/tarn-sim" "$lib/tarn-sim"
put 0755 "$src/sim/mkimage/mkimage" "$lib/mkimage/mkimage"
put 0644 "$src/sim/mkimage/tarn_mkimage.py" "$lib/mkimage/tarn_mkimage.py"
for f in "$src"/sim/worlds/demo/*; do
  put 0644 "$f" "$s/usr/share/tarn-sim/worlds/demo/$(basename "$f")"
done
mkdir -p "$s/usr/bin"
ln -s ../lib/tarn-sim/tarn-sim "$s/usr/bin/tarn-sim"
mkdir -p "$s/usr/share/man/man1"
gz "$src/man/tarn-sim.1" "$s/usr/share/man/man1/tarn-sim.1.gz"
docs tarn-sim "$s"
put 0644 "$src/sim/README.md" "$s/usr/share/doc/tarn-sim/README.md"
# The interposer is preloaded into every process of a sandbox run, also the 64-bit tools
# the 32-bit program starts, so the package carries it for both word sizes.
mkdir -p "$s/usr/share/lintian/overrides"
cat > "$s/usr/share/lintian/overrides/tarn-sim" <<'EOF'
tarn-sim: binary-from-other-architecture [usr/lib/tarn-sim/sim/preload/lib/x86_64-linux-gnu/libtarnhost.so]
EOF
chmod 0644 "$s/usr/share/lintian/overrides/tarn-sim"
simbins=("$lib/sim/tarn-sandbox" "$lib/sim/tarn-sim-stub" "$lib"/sim/storelib/*.so
         "$lib/sim/preload/lib/i386-linux-gnu/libtarnhost.so" "$lib/sim/ipmi/libjoltipm32.so")
[ -x "$lib/sim/tarn-sim-capture" ] && simbins+=("$lib/sim/tarn-sim-capture")
control tarn-sim "$s" "$(depends "${simbins[@]}"), python3:any" \
  "simulated storage server for rehearsing Tarn firmware updates" \
  "Storage libraries, devices, a management controller with an embedded flash" \
  "store, a host interposer and a sandbox that run the real sastarnie program" \
  "against a described machine without touching the one it runs on, and a capture" \
  "command that describes a real server's storage topology as such a world."
