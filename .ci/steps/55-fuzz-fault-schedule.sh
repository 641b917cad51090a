#!/usr/bin/env bash
# Fuzzes the update's promise for a bounded time (60 s unless
# QUELVAR_FUZZ_SECONDS says otherwise): every input is read as a scenario file
# and the update runs against the mouse it describes, through the same
# invariants as the fault sweep (tests/sweep/). The example scenarios in
# sim/scenarios/ and the committed finds in fuzz/corpus/fault_schedule/ seed
# the run; new inputs go to a scratch corpus in the build folder, so the run
# leaves the checkout as it was.
#
# A broken promise or a crash fails the step, prints what broke with the
# scenario that replays it (quelvar-flash --simulate FILE --virtual-time
# --trace) and leaves the input in build/fuzz/artifacts/. Add that file to
# fuzz/corpus/fault_schedule/ under a name that says what it is: the fault
# sweep test runs every file there.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${QUELVAR_FUZZ_SECONDS:-60}"
build=build/fuzz

CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j2 --target fault_schedule_fuzzer

mkdir -p "$build/corpus-fault-schedule" "$build/artifacts"
"$build/fault_schedule_fuzzer" \
  -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
  -dict=fuzz/fault_schedule.dict -artifact_prefix="$build/artifacts/fault-schedule-" \
  "$build/corpus-fault-schedule" fuzz/corpus/fault_schedule sim/scenarios
