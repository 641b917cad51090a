#!/usr/bin/env bash
# The kernel test bed: fetches Debian's kernel (cached in the build tree),
# builds the guest's initramfs, boots it under QEMU (a few guests at once,
# sharing the cases) and splits what the guests report into one file per case
# for the case tests (kernel_bed_test).
#
#   run-bed.sh BED_DIR KERNEL_CACHE GADGET FLASH PROBE SCENARIO_CASES SOURCE
#
# After the cases of cases.txt the guest runs one case for each scenario both
# faces run (SCENARIO_CASES SOURCE writes them: every example of the source
# tree's sim/scenarios/ and the named finds, scenario_agreement_test checks
# them). QUELVAR_BED_SCENARIOS=none leaves them out, QUELVAR_BED_SCENARIOS=case,case
# keeps only those ("scenario-block-refused,find-..."): results/scenario-cases
# names the ones the guest runs, and the tests of the others skip.
# QUELVAR_BED_ONLY (build-initramfs.sh) filters both lists.
#
# BED_DIR receives initramfs.cpio.gz, console.log (the guest kernels'
# consoles), results.log (the guests' reports) and results/ (NAME.txt per case,
# and recordings/FILE for each field recording a case's run made).
# KERNEL_CACHE keeps the kernel package (tests/support/fetch-kernel.sh). Where
# QEMU or the kernel package cannot be had it writes results/skipped with the
# reason and exits 77 (CTest's skip), except in CI (CI=true), where the test
# bed must run: there it fails. Ended early (CTest interrupted), it ends its
# guest first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/bed.sh"
bed_tie_to_parent "$0" "$@"
BED=$1 kernel=$2 gadget=$3 flash=$4 probe=$5 scenario_cases=$6 source=$7
BED_NAME="kernel test bed"
bed_start

bed_require qemu-system-x86_64 qemu-system-x86 busybox busybox-static cpio cpio

bed_kernel "$kernel"

# The cases: cases.txt's, then the scenarios'.
rm -rf "$BED/scenarios"
cp "$here/cases.txt" "$BED/cases.txt"
scenarios=${QUELVAR_BED_SCENARIOS:-all}
if [ "$scenarios" = none ]; then
  : > "$BED/results/scenario-cases"
  scenario_files=()
else
  "$scenario_cases" "$source" "$BED/scenarios" > "$BED/scenario-cases.txt"
  if [ "$scenarios" != all ]; then
    awk -v only=",$scenarios," 'index(only, "," $1 ",")' "$BED/scenario-cases.txt" > "$BED/scenario-cases.part"
    mv "$BED/scenario-cases.part" "$BED/scenario-cases.txt"
  fi
  cat "$BED/scenario-cases.txt" >> "$BED/cases.txt"
  cut -d' ' -f1 "$BED/scenario-cases.txt" > "$BED/results/scenario-cases"
  scenario_files=(--file scenarios "$BED/scenarios"/*.json)
  echo "$(wc -l < "$BED/scenario-cases.txt") scenario cases (QUELVAR_BED_SCENARIOS=$scenarios)"
fi
# The USB gadget and HID modules (hidraw is built into hid). dummy_hcd makes
# five controllers, each a device side (dummy_udc.N) with a host bus of its
# own (N + 1): a case may put a device on each (three mice and the two default
# decoys beside them take all five). g_ffs is carried, not loaded: it would
# take a controller at once; the gadget loads it for a mouse at a version
# that is not binary-coded decimal (configfs takes none), and g_ffs asks for
# the ECM function by name as it binds (usb_f_ecm: the guest has no modprobe
# to fetch it then). quelvar-gadget-mouse is static; quelvar-flash and
# quelvar-bed-probe carry the shared libraries they link.
bed_initramfs "$here/guest-init.sh" \
  --module configfs --module dummy_hcd num=5 --module libcomposite --module usb_f_fs --module usbhid \
  --module hid-generic --module usb_f_ecm --carry g_ffs \
  --dir tmp --program bin "$gadget" "$flash" "$probe" \
  --file cases "$BED_SUPPORT"/bed-scenarios/*.json --dir scenarios "${scenario_files[@]}" \
  --cases cases "$BED/cases.txt"

# Nearly all of a case's time is the mouse's pauses, which the guest waits
# out in real time (a complete update is 30 s of them): the cases are dealt to
# QUELVAR_BED_LANES guests (3 if not set) booted at once from the same
# initramfs, which wait side by side. Each has one CPU (faster than two) and
# 512 MB (plenty).
lanes=${QUELVAR_BED_LANES:-3}
[[ $lanes =~ ^[1-9][0-9]*$ ]] || { echo "QUELVAR_BED_LANES must be a whole number from 1: $lanes" >&2; exit 1; }
bed_hold_guests
start=$(date +%s)
set +e
bed_boot_lanes "$lanes" 2400 512 1 ""
status=$?
set -e
bed_release_guests
echo "$lanes guests ran $(( $(date +%s) - start )) s, the first nonzero QEMU exit status $status"

# The field recordings the guests sent (guest-init.sh), between "--- recording
# FILE" and "--- recording FILE ends", each into results/recordings/FILE; the
# report keeps the first marker. A marker of any kind ends a recording cut
# short; its lines never start with one (each is a JSON object).
if [ -e "$BED/results.log" ]; then
  mkdir -p "$BED/results/recordings"
  tr -d '\r' < "$BED/results.log" | awk -v dir="$BED/results/recordings" '
    file != "" && /^(---|===) / { close(file); file = "" }
    /^--- recording [^ \/]+\.jsonl$/ { file = dir "/" $3; printf "" > file; print; next }
    /^--- recording [^ ]+ ends$/ { next }
    file != "" { print >> file; next }
    { print }
  ' > "$BED/results.part"
  mv "$BED/results.part" "$BED/results.log"
  echo "$(find "$BED/results/recordings" -name '*.jsonl' | wc -l) field recordings in results/recordings"
fi

bed_split_report "$lanes"
