#!/usr/bin/env bash
# An interrupted QEMU test bed leaves nothing running. A bed made of
# tests/support/bed.sh boots a stand-in for QEMU (a program of that name that
# only waits) through bed_boot, or two at once through bed_boot_lanes, or runs a stand-in helper (a script whose
# child only waits) through bed_helper, under CTest; once they run, the run is
# ended the ways a run ends early: CTest interrupted or terminated (the bed
# then runs on without it), the bed itself interrupted, terminated or killed,
# the test's time out (CTest's TIMEOUT). Each time, the stand-ins and the bed
# must be gone within 10 s. Each bed starts over a folder holding an earlier
# run's results and logs: once it runs, none of them may be left.
#
#   bed_interrupt_test.sh CTEST
set -euo pipefail
ctest=${1:?usage: bed_interrupt_test.sh CTEST}
support=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d -t quelvar-bed-interrupt.XXXXXX)

# Whatever a failed case left behind is ended with the test, by the ids the
# stand-ins wrote down.
cleanup() {
  local file
  for file in "$work"/*/*.pid; do
    [ -e "$file" ] && kill -KILL "$(cat "$file")" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/path"
cat > "$work/path/qemu-system-x86_64" <<'EOF'
#!/bin/sh
# The stand-in for QEMU: writes down its id (qemu-I.pid as guest I of a few
# booted at once) and waits.
lane=$(printf '%s\n' "$@" | sed -n 's/.*quelvar\.lane=\([0-9]*\)\/.*/-\1/p')
echo $$ > "$BED_TEST_CASE/qemu$lane.pid"
exec sleep 300
EOF
cat > "$work/helper.sh" <<'EOF'
#!/bin/sh
# The stand-in helper: a program of its own that waits, and the helper waiting for it.
echo $$ > "$BED_TEST_CASE/helper.pid"
sleep 300 &
echo $! > "$BED_TEST_CASE/helper-child.pid"
wait
EOF
cat > "$work/bed.sh" <<EOF
#!/usr/bin/env bash
# The stand-in bed: STAGE is guest (bed_boot), lanes (bed_boot_lanes, two
# guests) or helper (bed_helper).
set -euo pipefail
. "$support/bed.sh"
bed_tie_to_parent "\$0" "\$@"
BED=\$1 stage=\$2
BED_NAME="stand-in bed"
bed_start
echo \$\$ > "\$BED_TEST_CASE/bed.pid"
BED_KERNEL=\$BED
case \$stage in
  guest) bed_boot 300 64 1 "" ;;
  lanes) bed_boot_lanes 2 300 64 1 "" ;;
  helper) bed_helper "the stand-in helper" "$work/helper.sh" ;;
esac
echo "the \$stage ended by itself" >&2
EOF
chmod +x "$work/path/qemu-system-x86_64" "$work/helper.sh" "$work/bed.sh"

# Whether process $1 still runs (a zombie has ended).
running() {
  [ -e "/proc/$1/status" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null
}

# Waits up to 10 s until every file named holds the id of a process that runs.
wait_for_start() {
  local file ready
  for _ in $(seq 100); do
    ready=1
    for file in "$@"; do
      { [ -s "$file" ] && running "$(cat "$file")"; } || ready=0
    done
    [ $ready -eq 1 ] && return 0
    sleep 0.1
  done
  echo "not started within 10 s: $*" >&2
  return 1
}

# Waits up to 10 s until none of the processes named runs; names those that
# do, and kills them.
wait_for_end() {
  local pid left
  for _ in $(seq 100); do
    left=
    for pid in "$@"; do
      running "$pid" && left="$left $pid"
    done
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  left=${left# }
  echo "still running after 10 s: $left" >&2
  ps -o pid,ppid,pgid,stat,args -p "${left// /,}" >&2 || true
  # shellcheck disable=SC2086
  kill -KILL $left 2>/dev/null || true
  return 1
}

failures=0
# What an earlier run leaves in a bed's folder.
leftovers=(results/stale.txt console.log results.log results.txt helper.out)

# STAGE WHOM SIGNAL: WHOM is ctest or bed, or timeout (CTest ends the test at
# its TIMEOUT; SIGNAL is not used).
run_case() {
  local stage=$1 whom=$2 signal=$3 case_dir watched ctest_pid file
  case_dir="$work/$stage-$whom-$signal"
  mkdir -p "$case_dir/bed/results"
  for file in "${leftovers[@]}"; do echo "from an earlier run" > "$case_dir/bed/$file"; done
  echo "add_test(bed \"$work/bed.sh\" \"$case_dir/bed\" \"$stage\")" > "$case_dir/CTestTestfile.cmake"
  [ "$whom" != timeout ] || echo "set_tests_properties(bed PROPERTIES TIMEOUT 3)" >> "$case_dir/CTestTestfile.cmake"
  if [ "$stage" = guest ]; then
    watched=("$case_dir/bed.pid" "$case_dir/qemu.pid")
  elif [ "$stage" = lanes ]; then
    watched=("$case_dir/bed.pid" "$case_dir/qemu-0.pid" "$case_dir/qemu-1.pid")
  else
    watched=("$case_dir/bed.pid" "$case_dir/helper.pid" "$case_dir/helper-child.pid")
  fi
  # A background job of this script starts with SIGINT ignored, and so would
  # everything under it: CTest gets it back.
  (cd "$case_dir" && BED_TEST_CASE=$case_dir PATH="$work/path:$PATH" \
    exec env --default-signal=INT "$ctest" --output-on-failure > "$case_dir/ctest.log" 2>&1) &
  ctest_pid=$!
  if ! wait_for_start "${watched[@]}"; then
    failures=$((failures + 1))
    kill -KILL "$ctest_pid" 2>/dev/null || true
    return
  fi
  for file in "${leftovers[@]}"; do
    # A helper of this run writes helper.out anew.
    [ "$stage:$file" != helper:helper.out ] || continue
    if [ -e "$case_dir/bed/$file" ]; then
      echo "FAILED: $stage: $file of an earlier run is still there once the bed runs" >&2
      failures=$((failures + 1))
    fi
  done
  case $whom in
    ctest) kill -s "$signal" "$ctest_pid" ;;
    bed) kill -s "$signal" "$(cat "$case_dir/bed.pid")" ;;
  esac
  local pids=() how="SIG$signal to $whom"
  [ "$whom" != timeout ] || how="CTest's TIMEOUT"
  for file in "${watched[@]}"; do pids+=("$(cat "$file")"); done
  if wait_for_end "${pids[@]}"; then
    echo "ok: $stage, $how: nothing left running"
  else
    echo "FAILED: $stage, $how: something is left running" >&2
    cat "$case_dir/ctest.log" >&2
    failures=$((failures + 1))
  fi
  wait "$ctest_pid" 2>/dev/null || true
}

run_case guest ctest TERM
run_case guest ctest INT
run_case guest bed TERM
run_case guest bed INT
run_case guest bed HUP
run_case guest bed KILL
run_case lanes ctest TERM
run_case lanes bed TERM
run_case lanes bed KILL
run_case helper ctest TERM
run_case helper ctest INT
run_case helper bed TERM
run_case guest timeout -
run_case lanes timeout -
run_case helper timeout -

[ $failures -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
echo "every interrupted bed ended its guest and helpers"
