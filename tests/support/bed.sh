# What the QEMU test beds (tests/kernel/, tests/wine-bed/) share, sourced by
# their run-bed.sh, which first calls bed_tie_to_parent "$0" "$@", then sets
# BED (the bed's folder) and BED_NAME (how its messages name it) and calls
# bed_start. A guest reports on its second serial port between markers: lines
# before the first case, then "=== case NAME" ... "=== end NAME" per case, and
# "=== bed done" once every case ran.
BED_SUPPORT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Ties the bed to the program that started it (CTest): when that one ends
# first (an interrupted run), the bed gets SIGTERM and ends its guest and
# helpers (bed_start's traps) rather than running on alone. Runs the script
# again under setpriv, in the same process: bed_tie_to_parent "$0" "$@".
bed_tie_to_parent() {
  if [ "${QUELVAR_BED_TIED:-}" != "$$" ]; then
    QUELVAR_BED_TIED=$$ exec setpriv --pdeathsig TERM -- "$@"
  fi
}

# What the bed runs in the background, to be ended with it: the guest
# (timeout's process group, QEMU in it) and a helper (a session of its own,
# with every program it started).
bed_guest=''
bed_job=''
# The niceness of the guests bed_hold_guests lets come first; empty: as the bed's.
bed_guest_nice=''

# Ends the guest and the helper, if they run, and waits for them.
bed_end() {
  local pid
  for pid in $bed_guest $bed_job; do
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $bed_guest $bed_job; do
    wait "$pid" 2>/dev/null || true
  done
  bed_guest='' bed_job=''
}

# A signal that ends the bed ends what it started first, then the bed itself,
# by the same signal. Whoever read the bed's output may be gone (CTest ended):
# a write to it must not end the bed before its guest.
bed_interrupted() {
  trap '' PIPE
  bed_end
  echo "$BED_NAME interrupted (SIG$1): the guest and the helpers are ended" >&2 || true
  trap - EXIT "$1"
  kill -s "$1" $$
}

# Clears what an earlier run left in $BED: results/ (where the report lands
# and the case tests read it), the guest's console and report and a helper's
# output, and the bed's own FILEs (names in $BED), so that nothing a case test
# or a reader finds is from another run.
#   bed_start [FILE...]
bed_start() {
  mkdir -p "$BED"
  BED=$(cd "$BED" && pwd)
  rm -rf "$BED/results"
  rm -f "$BED/console.log" "$BED/results.log" "$BED/results.txt" "$BED/helper.out"
  local file
  for file in "$@"; do
    rm -rf "${BED:?}/$file"
  done
  mkdir -p "$BED/results"
  trap bed_end EXIT
  local signal
  for signal in HUP INT TERM; do
    # shellcheck disable=SC2064
    trap "bed_interrupted $signal" "$signal"
  done
}

# The bed cannot run here: results/skipped says why, and the exit status is
# CTest's skip (77), except in CI (CI=true), where the bed must run. CTest
# shows no output of a skipped test: with QUELVAR_BED_SKIP_NOTES set (the
# beds' CTest tests set it) the reason also goes there as a note, which CTest
# prints once its tests ran (print-bed-skips.sh, run after the tests by
# the build folder's CTestCustom.cmake).
bed_unavailable() {
  echo "$BED_NAME skipped: $*" | tee "$BED/results/skipped"
  if [ "${CI:-}" = true ]; then
    echo "CI=true: the $BED_NAME must run here (tools/install-deps installs what it needs)" >&2
    exit 1
  fi
  if [ -n "${QUELVAR_BED_SKIP_NOTES:-}" ]; then
    mkdir -p "$QUELVAR_BED_SKIP_NOTES"
    cp "$BED/results/skipped" "$QUELVAR_BED_SKIP_NOTES/${BED_NAME// /-}.txt"
  fi
  exit 77
}

# Skips unless every named command is installed: COMMAND (PACKAGE) ...
bed_require() {
  while [ $# -gt 0 ]; do
    command -v "$1" >/dev/null || bed_unavailable "$1 is not installed ($2)"
    shift 2
  done
}

# Runs a helper script in the background, in a session of its own (so that
# the traps end it with every program it started), and waits for it; what it
# printed is in bed_output. Its exit status 3 means that what it makes cannot
# be had here (it said why): WHAT names it in the skip.
bed_helper() {
  local what=$1 status
  shift
  set +e
  setsid "$@" > "$BED/helper.out" &
  bed_job=$!
  wait "$bed_job"
  status=$?
  set -e
  bed_job=''
  bed_output=$(cat "$BED/helper.out")
  rm -f "$BED/helper.out"
  [ $status -eq 0 ] || { [ $status -eq 3 ] && bed_unavailable "$what cannot be had here (see above)"; exit $status; }
}

# Fetches Debian's kernel into CACHE, or finds it there (fetch-kernel.sh):
# the guest boots $BED_KERNEL/vmlinux.
bed_kernel() {
  bed_helper "Debian's kernel package" "$BED_SUPPORT/fetch-kernel.sh" "$1"
  BED_KERNEL=$(cd "$1" && pwd)
  echo "kernel $bed_output (cached in $1)"
}

# Builds the guest's $BED/initramfs.cpio.gz: build-initramfs.sh's INIT and
# items, with the modules of $BED_KERNEL.
bed_initramfs() {
  bed_helper "the guest's initramfs" "$BED_SUPPORT/build-initramfs.sh" "$BED/initramfs.cpio.gz" "$BED_KERNEL" "$@"
}

# One bed's guests at a time on this machine. A case waits out the mouse's
# real pauses against windows of the updater's own (the bootloader poll gives
# the restarted mouse 13.5 s), and the guests of two beds at once on a
# two-core machine starved each other past them: the wine guest, beside the
# kernel bed's three, saw the restarted mouse only after its poll had ended.
# A bed takes the lock for the boots whose cases keep time, and holds it on an
# open file until bed_release_guests or its end. QUELVAR_BED_GUESTS_LOCK
# names the file; every bed of the machine shares the default. The wait runs
# in the background, as a helper, so that the traps end it at once. Where it
# may, the bed also runs those guests ahead of everything else on the machine
# (niceness 10 below its own): a busy machine slowed them past the same window.
bed_hold_guests() {
  local file=${QUELVAR_BED_GUESTS_LOCK:-${TMPDIR:-/tmp}/quelvar-bed-guests.lock} start
  # Read-only: a lock file another user made is still one to wait on.
  [ -e "$file" ] || : > "$file"
  exec {bed_guests_lock}< "$file"
  start=$(date +%s)
  flock "$bed_guests_lock" &
  bed_job=$!
  wait "$bed_job"
  bed_job=''
  echo "the guests' lock ($file) taken after $(( $(date +%s) - start )) s"
  # The guests come first on the machine too, where it lets them (root, as in
  # CI): the rest of the suite runs beside them and yields.
  if [ "$(nice -n -10 nice 2>/dev/null)" -lt "$(nice)" ]; then
    bed_guest_nice=-10
  fi
}

# Lets the next bed's guests boot.
bed_release_guests() {
  exec {bed_guests_lock}<&-
  bed_guest_nice=''
}

# The QEMU launcher: boots $BED_KERNEL/vmlinux (uncompressed: it boots through
# PVH, which spares the guest the XZ unpacking) with $BED/initramfs.cpio.gz
# under TCG (no KVM here) for at most LIMIT seconds, the kernel's console on
# the first serial port ($BED/console.log), the guest's report on the second
# ($BED/results.log). QEMU runs in the background, so that the traps can end
# it at once; timeout ends if this script is killed, and QEMU if timeout is.
#   bed_boot LIMIT MEMORY_MB CPUS KERNEL_ARGUMENTS [QEMU_ARGUMENT...]
# Its status is QEMU's (timeout's 124 when the limit ran out).
bed_boot() {
  local status
  rm -f "$BED/console.log" "$BED/results.log"
  bed_start_guest "" "$@"
  wait "$bed_guest" && status=0 || status=$?
  bed_guest=''
  return $status
}

# Boots LANES guests at once, as bed_boot boots one, guest I (from 0) with
# quelvar.lane=I/LANES added to its kernel's command line: a guest whose time
# goes on waiting (the mouse's pauses) shares its cases with others that wait
# beside it. Guest I reports to $BED/console-I.log and $BED/results-I.log;
# once all have ended, the reports are joined in lane order into
# $BED/results.log and the consoles into $BED/console.log.
#   bed_boot_lanes LANES LIMIT MEMORY_MB CPUS KERNEL_ARGUMENTS [QEMU_ARGUMENT...]
# Its status is the first nonzero status of a guest's QEMU, else 0.
bed_boot_lanes() {
  local lanes=$1 limit=$2 memory=$3 cpus=$4 arguments=$5 lane pid guest_status status=0
  shift 5
  rm -f "$BED/console.log" "$BED/results.log" "$BED"/console-*.log "$BED"/results-*.log
  for ((lane = 0; lane < lanes; lane++)); do
    bed_start_guest "-$lane" "$limit" "$memory" "$cpus" "quelvar.lane=$lane/$lanes${arguments:+ $arguments}" "$@"
  done
  for pid in $bed_guest; do
    wait "$pid" && guest_status=0 || guest_status=$?
    [ $status -ne 0 ] || status=$guest_status
  done
  bed_guest=''
  for ((lane = 0; lane < lanes; lane++)); do
    [ ! -e "$BED/results-$lane.log" ] || cat "$BED/results-$lane.log" >> "$BED/results.log"
    { echo "=== guest $lane of $lanes"; cat "$BED/console-$lane.log" 2>/dev/null || true; } >> "$BED/console.log"
  done
  return $status
}

# Starts one guest in the background (bed_boot's QEMU, reporting to
# $BED/consoleSUFFIX.log and $BED/resultsSUFFIX.log) and adds its id to
# bed_guest, where the traps find it.
#   bed_start_guest SUFFIX LIMIT MEMORY_MB CPUS KERNEL_ARGUMENTS [QEMU_ARGUMENT...]
bed_start_guest() {
  local suffix=$1 limit=$2 memory=$3 cpus=$4 arguments=$5
  shift 5
  setpriv --pdeathsig TERM -- timeout "$limit" setpriv --pdeathsig KILL -- \
    ${bed_guest_nice:+nice -n "$bed_guest_nice"} qemu-system-x86_64 -m "$memory" -smp "$cpus" -display none -monitor none -no-reboot \
    -kernel "$BED_KERNEL/vmlinux" -initrd "$BED/initramfs.cpio.gz" \
    -append "console=ttyS0 panic=-1 loglevel=4 rdinit=/init${arguments:+ $arguments}" \
    -serial "file:$BED/console$suffix.log" -serial "file:$BED/results$suffix.log" "$@" &
  bed_guest="${bed_guest:+$bed_guest }$!"
}

# Splits the guest's report ($BED/results.log) into results/NAME.txt per case
# and results/bed.txt for what came before, marks results/done when the guest
# got through (each of GUESTS guests, joined by bed_boot_lanes: 1 if not
# given), prints the figure lines, and fails with the ends of the console and
# the report when it did not.
#   bed_split_report [GUESTS]
bed_split_report() {
  if [ ! -e "$BED/results.log" ]; then
    echo "the guest reported nothing; its console:" >&2
    tail -n 60 "$BED/console.log" >&2 || true
    exit 1
  fi
  tr -d '\r' < "$BED/results.log" > "$BED/results.txt"
  awk -v dir="$BED/results" -v guests="${1:-1}" '
    /^=== case / { name = $3; file = dir "/" name ".txt"; printf "" > file }
    name != "" { print >> file }
    /^=== end / { close(file); name = "" }
    /^=== bed done/ { done++ }
    NR == 1, /^=== case / { if (!/^=== case /) print > (dir "/bed.txt") }
    END { if (done == guests) print "done" > (dir "/done") }
  ' "$BED/results.txt"
  grep -h '^figure:' "$BED/results.txt" || true
  if [ ! -e "$BED/results/done" ]; then
    echo "a guest did not finish its cases; the console:" >&2
    tail -n 60 "$BED/console.log" >&2 || true
    echo "its report:" >&2
    tail -n 60 "$BED/results.txt" >&2 || true
    exit 1
  fi
}
