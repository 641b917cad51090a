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
BED=$1 gadget=$2 flash=$3 probe=$4
BED_NAME="kernel test bed"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/bed.sh"
bed_start
bed=$BED

bed_require qemu-system-x86_64 qemu-system-x86 busybox busybox-static cpio cpio

release=$(bed_helper "Debian's kernel package" "$here/fetch-kernel.sh" "$bed/kernel")
echo "kernel $release (cached in $bed/kernel)"
bed_helper "the guest" "$here/build-initramfs.sh" "$bed/initramfs.cpio.gz" "$bed/kernel" "$gadget" "$flash" "$probe" \
  "$here/cases"

# TCG (no KVM here): one CPU is faster than two, 512 MB is plenty. The
# uncompressed vmlinux boots through PVH.
rm -f "$bed/console.log" "$bed/results.log"
start=$(date +%s)
set +e
timeout 900 qemu-system-x86_64 -m 512 -smp 1 -display none -monitor none -no-reboot \
  -kernel "$bed/kernel/vmlinux" -initrd "$bed/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 loglevel=4 rdinit=/init" \
  -serial "file:$bed/console.log" -serial "file:$bed/results.log"
status=$?
set -e
echo "guest ran $(( $(date +%s) - start )) s, QEMU exit status $status"

bed_split_report
