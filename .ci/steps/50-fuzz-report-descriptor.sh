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

exec fuzz/run.sh report_descriptor_fuzzer corpus --timeout 10 fuzz/corpus/report_descriptor
