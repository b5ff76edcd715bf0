#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some are missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ g++-multilib pkg-config make clang libclang-rt-14-dev
  libxml2-dev:amd64 libxml2-dev:i386 libxml2-utils
  nettle-dev:amd64 nettle-dev:i386 gpgv gnupg
  googletest nlohmann-json3-dev
  python3 python3-pytest ansible-core
  util-linux mount
  man-db lintian
)

arch_ok=1
dpkg --print-foreign-architectures | grep -qx i386 || arch_ok=0

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ "$arch_ok" = 1 ] && [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root or install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]:-i386 architecture}"
export DEBIAN_FRONTEND=noninteractive
[ "$arch_ok" = 1 ] || dpkg --add-architecture i386
apt-get -o DPkg::Lock::Timeout=600 update -q
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
