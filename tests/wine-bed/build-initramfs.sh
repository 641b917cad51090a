#!/usr/bin/env bash
# Builds the wine test bed's first stage (a gzipped newc cpio): busybox-static,
# the kernel modules the guest needs before its root file system (virtio disk,
# ext4, the USB gadget and HID stack, each with what it depends on, in load
# order), and the files of this run, which the first stage copies into the
# guest's /run/bed: the second stage, the gadget mouse, the Windows programs
# and the cases' scenarios.
#
#   build-initramfs.sh OUT KERNEL_CACHE GADGET PROGRAM PROBE CASES_DIR SCENARIOS_DIR
set -euo pipefail
out=$1 cache=$2 gadget=$3 program=$4 probe=$5 cases=$6 scenarios=$7
here=$(cd "$(dirname "$0")" && pwd)
release=$(cat "$cache/release")
busybox=$(command -v busybox)
{ ldd "$busybox" 2>&1 || true; } | grep -q "not a dynamic" ||
  { echo "busybox at $busybox is not static (install busybox-static)" >&2; exit 3; }

root=$(mktemp -d "${out}.root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,newroot,modules} "$root/bed"/{bin,win,cases}
cp "$busybox" "$root/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$root/bin/$applet"
done

# modprobe works the order out from the cache's modules.dep; hidraw is built
# into hid, and usbhid brings hid.
wanted=(virtio_pci virtio_blk ext4 configfs dummy_hcd libcomposite usb_f_fs usbhid hid_generic)
for module in "${wanted[@]}"; do
  PATH=$PATH:/usr/sbin:/sbin modprobe -d "$cache/modules" -S "$release" --show-depends "$module"
done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' | while read -r file; do
  cp "$file" "$root/modules/"
  basename "$file" .ko >> "$root/modules/order"
done

install -m 755 "$here/first-stage.sh" "$root/init"
install -m 755 "$here/guest-run.sh" "$here/prepare-prefix.sh" "$root/bed/"
cp "$busybox" "$root/bed/bin/busybox"
install -m 755 "$gadget" "$root/bed/bin/quelvar-gadget-mouse"
cp "$program" "$root/bed/win/"
cp "$probe" "$root/bed/win/"
cp "$scenarios"/*.json "$root/bed/cases/"
# QUELVAR_BED_ONLY=name,name runs only those cases (for working on one).
if [ -n "${QUELVAR_BED_ONLY:-}" ]; then
  grep -v '^#' "$cases" | awk -v only=",$QUELVAR_BED_ONLY," 'index(only, "," $1 ",")' > "$root/bed/cases/cases.txt"
else
  cp "$cases" "$root/bed/cases/cases.txt"
fi

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) > "$out.part"
mv "$out.part" "$out"
