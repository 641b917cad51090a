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

exec fuzz/run.sh fault_schedule_fuzzer corpus-fault-schedule --timeout 30 --max-len 4096 \
  --dict fuzz/fault_schedule.dict --artifact-name fault-schedule- fuzz/corpus/fault_schedule sim/scenarios
