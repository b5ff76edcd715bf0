#!/usr/bin/env bash
# Puts the files of the Debian packages in place, for debian/rules (debhelper then strips
# them, adds the manual pages, documents and control files, and works out Depends):
#   tarn      the program and the package files of package/ in /usr/lib/tarn, the
#             front /usr/sbin/sastarnie, the command tarn with its document reader;
#   tarn-sim  the simulated server (libraries, interposer, sandbox, capture, image builder,
#             the demo world) for rehearsals and integrators.
#
#   scripts/stage-deb.sh BUILD_DIR TARN_ROOT SIM_ROOT
#
# Everything under package/ (or TARN_PACKAGE_DIR) goes in, whatever its name, so files
# added there later are shipped without a change here; names beginning with a dot are
# placeholders and stay out, and so does the example package.xml (it belongs to the demo:
# a package being applied carries its own).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: stage-deb.sh BUILD_DIR TARN_ROOT SIM_ROOT}" && pwd)
t=${2:?usage: stage-deb.sh BUILD_DIR TARN_ROOT SIM_ROOT}
s=${3:?usage: stage-deb.sh BUILD_DIR TARN_ROOT SIM_ROOT}
pkgdir=${TARN_PACKAGE_DIR:-$src/package}

objdump -f "$build/sastarnie" | grep -q "elf32-i386" || { echo "stage-deb: $build/sastarnie is not a 32-bit program" >&2; exit 1; }

# install -m MODE SRC DEST, making the folders.
put() { install -D -m "$1" "$2" "$3"; }

# ---- tarn ----
put 0755 "$build/sastarnie" "$t/usr/lib/tarn/sastarnie"
(cd "$pkgdir" && find . -type f ! -name '.*' ! -path ./package.xml -printf '%P\n') | while read -r f; do
  mode=0644
  [ -x "$pkgdir/$f" ] && mode=0755
  put "$mode" "$pkgdir/$f" "$t/usr/lib/tarn/$f"
done
# On the command path, a front that runs the program in its package folder.
put 0755 "$src/front/sastarnie" "$t/usr/sbin/sastarnie"
# The front command for people, with the reader of the documents it shares with the
# Ansible module.
put 0755 "$src/front/tarn" "$t/usr/bin/tarn"
put 0644 "$src/contrib/ansible/plugins/module_utils/tarn_documents.py" "$t/usr/lib/tarn/python/tarn_documents.py"

# ---- tarn-sim ----
lib="$s/usr/lib/tarn-sim"
put 0755 "$build/sim/tarn-sandbox" "$lib/sim/tarn-sandbox"
put 0755 "$build/sim/tarn-sim-stub" "$lib/sim/tarn-sim-stub"
put 0755 "$build/sim/tarn-sim-capture" "$lib/sim/tarn-sim-capture"
for so in libstorelib.so libstorelibir.so; do
  put 0644 "$build/sim/storelib/$so" "$lib/sim/storelib/$so"
done
for d in "$build"/sim/preload/lib/*/; do
  d=$(basename "$d")
  put 0644 "$build/sim/preload/lib/$d/libtarnhost.so" "$lib/sim/preload/lib/$d/libtarnhost.so"
done
put 0644 "$build/sim/ipmi/libjoltipm32.so" "$lib/sim/ipmi/libjoltipm32.so"
put 0755 "$build/sim/ipmi/tarnmosaicinstall.sh" "$lib/sim/ipmi/tarnmosaicinstall.sh"
put 0755 "$src/sim/tarn-sim" "$lib/tarn-sim"
put 0755 "$src/sim/mkimage/mkimage" "$lib/mkimage/mkimage"
put 0644 "$src/sim/mkimage/tarn_mkimage.py" "$lib/mkimage/tarn_mkimage.py"
for f in "$src"/sim/worlds/demo/*; do
  put 0644 "$f" "$s/usr/share/tarn-sim/worlds/demo/$(basename "$f")"
done
mkdir -p "$s/usr/bin"
ln -sfn ../lib/tarn-sim/tarn-sim "$s/usr/bin/tarn-sim"
