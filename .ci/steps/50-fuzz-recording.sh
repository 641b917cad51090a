#!/usr/bin/env bash
# Fuzzes the field recording reader for a bounded time (60 s unless
# QUELVAR_FUZZ_SECONDS says otherwise): every input is read as a recording
# sent in by anyone, and what the reader makes of it is held to the writer
# (fuzz/recording_fuzzer.cc). The committed corpus seeds the run and replays
# every earlier find first; new inputs go to a scratch corpus in the build
# folder, so the run leaves the checkout as it was.
#
# A crash fails the step and leaves its input in build/fuzz/artifacts/. Add
# that file to fuzz/corpus/recording/ as regression-<what it is> (the unit
# tests read every corpus file), fix the reader, and add a case for it to
# tests/recording/recording_reader_test.cc.
set -euo pipefail
cd "$(dirname "$0")/../.."

exec fuzz/run.sh recording_fuzzer corpus-recording --timeout 10 --max-len 4096 --dict fuzz/recording.dict \
  --artifact-name recording- fuzz/corpus/recording
