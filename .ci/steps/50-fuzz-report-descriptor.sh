#!/usr/bin/env bash
# Fuzzes the report descriptor scanner for a bounded time (60 s unless
# QUELVAR_FUZZ_SECONDS says otherwise). The committed corpus seeds the run and
# replays every earlier find first; new inputs go to a scratch corpus in the
# build folder, so the run leaves the checkout as it was.
#
# A crash fails the step and leaves its input in build/fuzz/artifacts/. Add
# that file to fuzz/corpus/report_descriptor/ under a name that says what it
# is (the unit tests run every corpus file), fix the scanner, and add a case
# for it to tests/linux/report_descriptor_test.cc.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${QUELVAR_FUZZ_SECONDS:-60}"
build=build/fuzz

CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j2 --target report_descriptor_fuzzer

mkdir -p "$build/corpus" "$build/artifacts"
"$build/report_descriptor_fuzzer" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/" \
  "$build/corpus" fuzz/corpus/report_descriptor
