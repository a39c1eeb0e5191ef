#!/usr/bin/env bash
# Installs, idempotently and without questions, every Debian package the system needs
# to build, test and run.
set -euo pipefail

packages=(
    build-essential g++ cmake ninja-build pkg-config
    clang libclang-rt-14-dev clang-format
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libboost-dev libssl-dev openssl
    dbus-daemon dbus-bin procps
    fonts-dejavu-core
    xvfb x11-utils
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
