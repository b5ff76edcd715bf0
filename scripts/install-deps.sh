#!/usr/bin/env bash
# Installs what building, packaging and testing need: the Build-Depends of debian/control,
# the one list of them, resolved for the i386 packages (apt-get build-dep -a i386), only
# when something is missing.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)

satisfied() {
  dpkg --print-foreign-architectures | grep -qx i386 || return 1
  command -v dpkg-checkbuilddeps >/dev/null || return 1
  dpkg-checkbuilddeps -a i386 "$src/debian/control" 2>/dev/null
}

satisfied && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: build dependencies are missing (dpkg-checkbuilddeps -a i386 debian/control names them);" \
       "run as root or install them" >&2
  exit 1
fi

echo "install-deps: installing the build dependencies of debian/control"
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
apt-get -o DPkg::Lock::Timeout=600 update -q
apt-get -o DPkg::Lock::Timeout=600 build-dep -y -q --no-install-recommends -a i386 "$src"
