#!/usr/bin/env bash
# Builds the message reader's fuzz target with clang (libFuzzer, ASan, UBSan) into
# build/fuzz/ and runs it against a copy of protocol/fuzz/corpus/.
# Exits non-zero when the build fails or the fuzzer finds a crash, leak or hang.
#   FUZZ_TIME  seconds to run (default 60)
#   CXX_FUZZ   compiler (default clang++)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/fuzz"
cxx="${CXX_FUZZ:-clang++}"
time_limit="${FUZZ_TIME:-60}"

sources=(
    "$root/protocol/fuzz/KAVUXMLFuzz.cpp"
    "$root/protocol/KAVUXML.cpp"
    "$root/protocol/KAVURoutines.cpp"
    "$root/framework/AuxStr.cpp"
    "$root/framework/Connect.cpp"
    "$root"/platform/core/*.cpp
)
# Units that the routines may pull in.
for optional in "$root/framework/UUEnc.cpp"; do
    if [[ -f "$optional" ]]; then
        sources+=("$optional")
    fi
done

mkdir -p "$out"
echo "fuzz: building $out/kavu_xml_fuzzer"
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$root" "${sources[@]}" -pthread -o "$out/kavu_xml_fuzzer"

# The fuzzer adds what it finds to its corpus: work on a copy, keep the repository clean.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$root"/protocol/fuzz/corpus/* "$work"/

echo "fuzz: running for ${time_limit}s"
"$out/kavu_xml_fuzzer" "$work" \
    -max_total_time="$time_limit" \
    -max_len=16384 \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -print_final_stats=1 \
    -artifact_prefix="$out/"
echo "fuzz: no crash found"
