#!/usr/bin/env bash
# Builds the Debian packages tarn and tarn-sim (and their -dbgsym packages) with debhelper,
# for i386 (the shipped 32-bit build), into OUT_DIR; debian/rules has the how.
#
#   scripts/make-deb.sh OUT_DIR [BUILD_DIR]
#
# BUILD_DIR (default OUT_DIR/build) is kept between runs, so a second build is incremental.
# TARN_PACKAGE_DIR names another folder of package files (see scripts/stage-deb.sh).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "${1:?usage: make-deb.sh OUT_DIR [BUILD_DIR]}"
out=$(cd "$1" && pwd)
mkdir -p "${2:-$out/build}"
build=$(cd "${2:-$out/build}" && pwd)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
project=$(sed -n 's/^project(Tarn VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$version" = "$project" ] || { echo "make-deb: debian/changelog has $version, CMakeLists.txt $project" >&2; exit 1; }

cd "$src"
# The tree's debhelper state is the last build's; the compiled objects stay in BUILD_DIR.
rm -rf debian/tarn debian/tarn-sim debian/tmp debian/.debhelper debian/debhelper-build-stamp debian/files debian/*.substvars
TARN_DEB_BUILD="$build" TARN_DEB_OUT="$out" dpkg-buildpackage -b -ai386 -us -uc --no-pre-clean \
  --buildinfo-option=-u"$out" --changes-option=-u"$out" \
  --buildinfo-file="$out/tarn_${version}_i386.buildinfo" --changes-file="$out/tarn_${version}_i386.changes" \
  -j"$(nproc)" >"$out/build.log" 2>&1 || { tail -n 40 "$out/build.log" >&2; exit 1; }
rm -rf debian/tarn debian/tarn-sim debian/tmp debian/.debhelper debian/debhelper-build-stamp debian/files debian/*.substvars
ls "$out"/*.deb
