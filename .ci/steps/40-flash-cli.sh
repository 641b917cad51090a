#!/usr/bin/env bash
# The command line's main job on a fresh machine: a complete update in real
# time against the simulated mouse, as the README shows it; then the update
# benchmark, whose figures go into the log. Uses the default preset's build.
set -euo pipefail
cd "$(dirname "$0")/../.."

flash=build/default/app/cli/quelvar-flash
bench=build/default/bench/quelvar-update-bench
cmake --build --preset default --target quelvar-flash quelvar-update-bench

expected="Firmware update successful! Your mouse firmware is now: version 3.02"

echo "-- quelvar-flash --simulate (real time)"
start=$(date +%s)
status=0
output=$("$flash" --simulate) || status=$?
echo "$output" | sed -n '1,3p;$p'
echo "(exit $status after $(( $(date +%s) - start )) s)"
if [ "$status" -ne 0 ] || [ "$(echo "$output" | tail -n 1)" != "$expected" ]; then
  echo "quelvar-flash --simulate did not end in success" >&2
  exit 1
fi

echo "-- quelvar-flash --simulate --virtual-time"
"$flash" --simulate --virtual-time | tail -n 1 | grep -qxF "$expected"

echo "-- quelvar-update-bench"
figures=$("$bench")
echo "$figures"
if [ "$(grep -c "\"final_status\": \"$expected\"" <<<"$figures")" -ne 2 ]; then
  echo "the benchmark's updates did not succeed" >&2
  exit 1
fi
if grep -q '": false' <<<"$figures"; then
  echo "WARNING: a target of the update benchmark was missed on this machine (figures above)"
fi
