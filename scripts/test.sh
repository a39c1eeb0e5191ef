#!/usr/bin/env bash
# Installs what is missing, configures, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

build=${BUILD_DIR:-build/sanitize}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVU_SANITIZE=ON -DKAVU_WERROR=ON
cmake --build "$build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The message reader takes input from the network: fuzz it (FUZZ_TIME=0 skips this).
if [ "${FUZZ_TIME:-60}" != 0 ]; then
    ./scripts/fuzz.sh
fi

ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
