#!/usr/bin/env bash
# Fuzzes the scenario parser for a bounded time (60 s unless
# QUELVAR_FUZZ_SECONDS says otherwise). The committed corpus seeds the run and
# replays every earlier find first (regression-* files: inputs that once broke
# the parser); new inputs go to a scratch corpus in the build folder, so the
# run leaves the checkout as it was.
#
# A crash fails the step and leaves its input in build/fuzz/artifacts/. Add
# that file to fuzz/corpus/scenario/ as regression-<what it is> (the unit tests
# parse every corpus file), fix the parser, and add a case for it to
# tests/cli/scenario_test.cc.
set -euo pipefail
cd "$(dirname "$0")/../.."

exec fuzz/run.sh scenario_fuzzer corpus-scenario --timeout 10 --max-len 4096 fuzz/corpus/scenario
