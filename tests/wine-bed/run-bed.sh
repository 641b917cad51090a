#!/usr/bin/env bash
# The wine test bed: the shipped 32-bit Windows programs (the dialog and the
# console flasher) under wine in a Debian guest (QEMU), on the guest kernel's
# real USB HID stack, against the gadget mouse on dummy_hcd. Fetches Debian's
# kernel (tests/support/fetch-kernel.sh), builds the guest's disk once per
# machine (build-guest-image.sh; cached outside the build tree) and its wine
# prefix once per disk (prepare-prefix.sh), then boots the guest once for
# every case and splits its report into one file per case for the case tests
# (wine_bed_test).
#
#   run-bed.sh BED_DIR KERNEL_CACHE GADGET PROGRAM PROBE FLASHER
#
# BED_DIR receives initramfs.cpio.gz, console.log (the guest kernel's
# console), results.log (the guest's report), results/ (NAME.txt per case,
# and the files the guest wrote: NAME.bmp screenshots, NAME.image as the
# gadget received it) and updater-in-guest.png, the screenshot after the
# update. The disk and the prefix live where build-guest-image.sh keeps them,
# outside the build tree. Where QEMU, the kernel or the disk cannot be had it
# writes results/skipped with the reason and exits 77 (CTest's skip), except in
# CI (CI=true), where it fails. It starts by removing all of these (but the
# initramfs, made anew), so that no file of an earlier run passes for this
# one's. Ended early (CTest interrupted), it ends its guest first.
#
# For work on the bed: QUELVAR_BED_ONLY=name,name runs only those cases;
# QUELVAR_WINEDEBUG=+hid (wine's debug channels) puts the log of the program
# and of wine's services, winebus among them, into each case's report.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/bed.sh"
bed_tie_to_parent "$0" "$@"
BED=$1 kernel=$2 gadget=$3 program=$4 probe=$5 flasher=$6
BED_NAME="wine test bed"
bed_start
bed=$BED
# Nothing of an earlier run stands in for this one, even where this one skips
# or fails before its guest: bed_start emptied results/, and the screenshot
# beside it (which the CI step shows), the guest's logs and the files it
# handed back go too.
rm -f "$bed/updater-in-guest.png" "$bed/console.log" "$bed/results.log" "$bed/results.txt" "$bed/prepare.log" \
  "$bed/files.tar"

bed_require qemu-system-x86_64 qemu-system-x86 qemu-img qemu-utils busybox busybox-static cpio cpio convert imagemagick

bed_kernel "$kernel"
bed_helper "the guest's disk" "$here/build-guest-image.sh"
image_dir=$bed_output
echo "guest disk $image_dir/root.ext4"
# The first stage: the modules the guest needs before its root file system
# (virtio disk, ext4, the USB gadget and HID stack; hidraw is built into hid,
# and usbhid brings hid) and the files of this run, which first-stage.sh
# copies into the guest's /run/bed: the second stage, busybox, the gadget
# mouse, the Windows programs (the dialog, the window probe, the console
# flasher) and the cases' scenarios.
bed_initramfs "$here/first-stage.sh" \
  --module virtio_pci --module virtio_blk --module ext4 --module configfs --module dummy_hcd \
  --module libcomposite --module usb_f_fs --module usbhid --module hid_generic \
  --dir newroot --program bed "$here/guest-run.sh" "$here/prepare-prefix.sh" \
  --file bed/bin "$(command -v busybox)" --program bed/bin "$gadget" --file bed/win "$program" "$probe" "$flasher" \
  --file bed/cases "$BED_SUPPORT"/bed-scenarios/*.json --cases bed/cases "$here/cases.txt"

# Boots the guest in MODE with two CPUs, which wine's many processes use.
# Extra arguments go to QEMU.
boot() {
  local mode=$1 limit=$2
  shift 2
  bed_boot "$limit" 1536 2 "quelvar.mode=$mode${QUELVAR_WINEDEBUG:+ quelvar.winedebug=$QUELVAR_WINEDEBUG}" "$@"
}

# The wine prefix, made once in the guest (it runs 32-bit code, this kernel
# may not), kept in a copy-on-write overlay of the disk named by the digest of
# the script that makes it: the disk itself stays as it was built.
# The lock is waited for in the background, as the bed's helper, so that the
# traps end the bed, and the wait, at once even while another bed holds it
# (bash runs a trap only once a foreground command returns); the lock is on the
# open file, which the bed holds as well.
exec {lock}>"$image_dir/lock"
flock "$lock" &
bed_job=$!
wait "$bed_job"
bed_job=''
prefix_key=$(sha256sum "$here/prepare-prefix.sh" | cut -c1-16)
prefix="$image_dir/prefix-$prefix_key.qcow2"
if [ ! -e "$prefix.ready" ]; then
  rm -f "$image_dir"/prefix-*
  # The backing file by a name relative to the overlay: the cache may move.
  qemu-img create -q -f qcow2 -b root.ext4 -F raw "$prefix"
  start=$(date +%s)
  set +e
  boot prepare 900 -drive "file=$prefix,format=qcow2,if=virtio"
  set -e
  tr -d '\r' < "$bed/results.log" | tee "$bed/prepare.log"
  grep -q '^=== prefix ready' "$bed/prepare.log" || {
    echo "the wine prefix was not made; the guest's console:" >&2
    tail -n 40 "$bed/console.log" >&2
    rm -f "$prefix"
    exit 1
  }
  touch "$prefix.ready"
  echo "wine prefix made in $(( $(date +%s) - start )) s"
fi

# The cases, on a copy-on-write view of the prefix's overlay (snapshot=on): it
# stays as it was made. The second disk takes the files the guest hands back.
truncate -s 0 "$bed/files.tar"
truncate -s 256M "$bed/files.tar"
bed_hold_guests
start=$(date +%s)
set +e
boot cases 2400 -drive "file=$prefix,format=qcow2,if=virtio,snapshot=on" \
  -drive "file=$bed/files.tar,format=raw,if=virtio"
status=$?
set -e
flock -u "$lock"
bed_release_guests
echo "guest ran $(( $(date +%s) - start )) s, QEMU exit status $status"

tar -xf "$bed/files.tar" -C "$bed/results" || echo "the files the guest wrote cannot be unpacked" >&2
rm -f "$bed/files.tar"
for bmp in "$bed/results"/*.bmp; do
  [ -e "$bmp" ] && convert "$bmp" "${bmp%.bmp}.png" && rm -f "$bmp"
done
if [ -e "$bed/results/complete-update.png" ]; then
  cp "$bed/results/complete-update.png" "$bed/updater-in-guest.png"
  echo "screenshot after the update in the guest: $bed/updater-in-guest.png"
fi
bed_split_report
