#!/usr/bin/env bash
# The kernel test bed: fetches Debian's kernel (cached in the build tree),
# builds the guest's initramfs, boots it under QEMU and splits what the guest
# reports into one file per case for the case tests (kernel_bed_test).
#
#   run-bed.sh BED_DIR GADGET FLASH PROBE
#
# BED_DIR receives kernel/ (the cache), initramfs.cpio.gz, console.log (the
# guest kernel's console), results.log (the guest's report) and results/
# (NAME.txt per case). Where QEMU or the kernel package cannot be had it writes
# results/skipped with the reason and exits 77 (CTest's skip), except in CI
# (CI=true), where the test bed must run: there it fails.
set -euo pipefail
bed=$1 gadget=$2 flash=$3 probe=$4
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$bed"
bed=$(cd "$bed" && pwd)
rm -rf "$bed/results"
mkdir -p "$bed/results"

unavailable() {
  echo "kernel test bed skipped: $*" | tee "$bed/results/skipped"
  if [ "${CI:-}" = true ]; then
    echo "CI=true: the kernel test bed must run here (tools/install-deps installs what it needs)" >&2
    exit 1
  fi
  exit 77
}

command -v qemu-system-x86_64 >/dev/null || unavailable "qemu-system-x86_64 is not installed (qemu-system-x86)"
command -v busybox >/dev/null || unavailable "busybox is not installed (busybox-static)"
command -v cpio >/dev/null || unavailable "cpio is not installed"

set +e
release=$("$here/fetch-kernel.sh" "$bed/kernel")
status=$?
set -e
[ $status -eq 0 ] || { [ $status -eq 3 ] && unavailable "Debian's kernel package cannot be had here (see above)"; exit $status; }
echo "kernel $release (cached in $bed/kernel)"

set +e
"$here/build-initramfs.sh" "$bed/initramfs.cpio.gz" "$bed/kernel" "$gadget" "$flash" "$probe" "$here/cases"
status=$?
set -e
[ $status -eq 0 ] || { [ $status -eq 3 ] && unavailable "the guest cannot be built here (see above)"; exit $status; }

# TCG (no KVM here): one CPU is faster than two, 512 MB is plenty. The
# uncompressed vmlinux boots through PVH.
rm -f "$bed/console.log" "$bed/results.log"
start=$(date +%s)
set +e
timeout 600 qemu-system-x86_64 -m 512 -smp 1 -display none -monitor none -no-reboot \
  -kernel "$bed/kernel/vmlinux" -initrd "$bed/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 loglevel=4 rdinit=/init" \
  -serial "file:$bed/console.log" -serial "file:$bed/results.log"
status=$?
set -e
echo "guest ran $(( $(date +%s) - start )) s, QEMU exit status $status"

# One file per case.
tr -d '\r' < "$bed/results.log" > "$bed/results.txt"
awk -v dir="$bed/results" '
  /^=== case / { name = $3; file = dir "/" name ".txt"; printf "" > file }
  name != "" { print >> file }
  /^=== end / { close(file); name = "" }
  /^=== bed done/ { print "done" > (dir "/done") }
  NR == 1, /^=== case / { if (!/^=== case /) print > (dir "/bed.txt") }
' "$bed/results.txt"
grep -h '^figure:' "$bed/results.txt" || true
if [ ! -e "$bed/results/done" ]; then
  echo "the guest did not finish its cases; its console:" >&2
  tail -n 60 "$bed/console.log" >&2 || true
  echo "its report:" >&2
  tail -n 60 "$bed/results.txt" >&2 || true
  exit 1
fi
