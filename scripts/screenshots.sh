#!/usr/bin/env bash
# Installs what is missing, builds in Release and renders the windows of both programs and
# the client's settings dialog offscreen into docs/ (PNG), for the README.
#
#   BUILD_DIR    build folder (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target kavu_screenshots

mkdir -p docs
# A session bus of its own: the client serves its automation there, as it does when run.
dbus-run-session -- "$build/tools/kavu_screenshots" docs
