#!/usr/bin/env bash
# Builds the message reader's fuzz target with clang (libFuzzer, ASan, UBSan) through CMake
# (option KAVU_FUZZ) into build/fuzz/ and runs it against a copy of protocol/fuzz/corpus/.
# Exits non-zero when the build fails or the fuzzer finds a crash, leak or hang.
#   FUZZ_TIME  seconds to run (default 60; 0 skips fuzzing, as scripts/test.sh does)
#   CXX_FUZZ   compiler (default clang++)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/fuzz"
cxx="${CXX_FUZZ:-clang++}"
time_limit="${FUZZ_TIME:-60}"

# libFuzzer takes -max_total_time=0, or a value it cannot read, as no limit at all.
if [[ ! "$time_limit" =~ ^[0-9]+$ ]]; then
    echo "fuzz: FUZZ_TIME must be a whole number of seconds, not \"$time_limit\"" >&2
    exit 2
fi
if ((10#$time_limit == 0)); then
    echo "fuzz: skipped (FUZZ_TIME=$time_limit)"
    exit 0
fi

echo "fuzz: building in $out"
cmake -S "$root" -B "$out" -G Ninja \
    -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DKAVU_FUZZ=ON -DKAVU_BENCHMARKS=OFF >/dev/null
cmake --build "$out" --target kavu_xml_fuzzer
fuzzer="$out/protocol/fuzz/kavu_xml_fuzzer"

# The fuzzer adds what it finds to its corpus: work on a copy, keep the repository clean.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$root"/protocol/fuzz/corpus/* "$work"/

echo "fuzz: running for ${time_limit}s"
"$fuzzer" "$work" \
    -max_total_time="$time_limit" \
    -max_len=16384 \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -print_final_stats=1 \
    -artifact_prefix="$out/"
echo "fuzz: no crash found"
