#!/usr/bin/env bash
# An interrupted QEMU test bed leaves nothing running. A bed made of
# tests/support/bed.sh boots a stand-in for QEMU (a program of that name that
# only waits) through bed_boot, or two at once through bed_boot_lanes, or runs a stand-in helper (a script whose
# child only waits) through bed_helper, under CTest; once they run, the run is
# ended the ways a run ends early: CTest interrupted or terminated (the bed
# then runs on without it), the bed itself interrupted, terminated or killed,
# the test's time out (CTest's TIMEOUT). Each time, the stand-ins and the bed
# must be gone within 10 s, also while it waits for another bed's guests
# (the guests' lock). Each bed starts over a folder holding an earlier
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
# guests), helper (bed_helper) or queued (bed_boot once the guests' lock is
# free).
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
  queued) bed_hold_guests; bed_boot 300 64 1 "" ;;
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
guests_lock=$work/guests.lock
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
  elif [ "$stage" = queued ]; then
    # Another bed's guests hold the lock: this one only waits.
    watched=("$case_dir/bed.pid")
  elif [ "$stage" = lanes ]; then
    watched=("$case_dir/bed.pid" "$case_dir/qemu-0.pid" "$case_dir/qemu-1.pid")
  else
    watched=("$case_dir/bed.pid" "$case_dir/helper.pid" "$case_dir/helper-child.pid")
  fi
  # A background job of this script starts with SIGINT ignored, and so would
  # everything under it: CTest gets it back.
  (cd "$case_dir" && BED_TEST_CASE=$case_dir PATH="$work/path:$PATH" QUELVAR_BED_GUESTS_LOCK=$guests_lock \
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

# A bed waiting for another bed's guests ends at once as well.
flock --close "$guests_lock" sleep 300 &
other_bed=$!
sleep 0.5
run_case queued ctest TERM
run_case queued bed TERM
run_case queued timeout -

# One bed's guests at a time: the waiting bed boots its guest only once the
# other bed lets go, and lets go itself when it ends.
case_dir="$work/queued-order"
mkdir -p "$case_dir/bed"
(BED_TEST_CASE=$case_dir PATH="$work/path:$PATH" QUELVAR_BED_GUESTS_LOCK=$guests_lock \
  exec "$work/bed.sh" "$case_dir/bed" queued > "$case_dir/bed.log" 2>&1) &
queued_bed=$!
wait_for_start "$case_dir/bed.pid" || failures=$((failures + 1))
sleep 2
if [ -e "$case_dir/qemu.pid" ]; then
  echo "FAILED: a bed booted its guest while another bed's guests held the lock" >&2
  failures=$((failures + 1))
fi
# Its program ends, and flock with it.
pkill -P "$other_bed"
wait "$other_bed" 2>/dev/null || true
if wait_for_start "$case_dir/qemu.pid"; then
  echo "ok: the waiting bed booted its guest once the other let go"
  # Where the bed may raise it (root), the guest comes first on the machine.
  niceness=$(ps -o ni= -p "$(cat "$case_dir/qemu.pid")" | tr -d ' ')
  if [ "$(nice -n -10 nice 2>/dev/null)" -lt "$(nice)" ] && [ "$niceness" -ne $(( $(nice) - 10 )) ]; then
    echo "FAILED: the guest runs at niceness $niceness, not ahead of the rest of the machine" >&2
    failures=$((failures + 1))
  fi
else
  echo "FAILED: the waiting bed did not boot its guest once the lock was free" >&2
  failures=$((failures + 1))
fi
kill -TERM "$queued_bed"
wait "$queued_bed" 2>/dev/null || true
if flock -n "$guests_lock" true; then
  echo "ok: the ended bed let go of the lock"
else
  echo "FAILED: the ended bed still holds the guests' lock" >&2
  failures=$((failures + 1))
fi

[ $failures -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
echo "every interrupted bed ended its guest and helpers"
