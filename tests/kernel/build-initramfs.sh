#!/usr/bin/env bash
# Builds the test bed's initramfs (a gzipped newc cpio) from Debian's packages
# and this build's programs:
#   build-initramfs.sh OUT KERNEL_CACHE GADGET FLASH PROBE CASES_DIR
# busybox-static is the shell and the tools; the USB gadget and HID modules
# come from the kernel cache (fetch-kernel.sh); quelvar-gadget-mouse is static;
# quelvar-flash and quelvar-bed-probe carry the shared libraries they link.
set -euo pipefail
out=$1 cache=$2 gadget=$3 flash=$4 probe=$5 cases=$6
here=$(cd "$(dirname "$0")" && pwd)
release=$(cat "$cache/release")
modules="$cache/modules/lib/modules/$release"
busybox=$(command -v busybox)
{ ldd "$busybox" 2>&1 || true; } | grep -q "not a dynamic" ||
  { echo "busybox at $busybox is not static (install busybox-static)" >&2; exit 3; }

root=$(mktemp -d "${out}.root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,tmp,modules,cases}
cp "$busybox" "$root/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$root/bin/$applet"
done

# In load order; hidraw is built into hid. dummy_hcd makes two controllers,
# each a device side (dummy_udc.N) with a host bus of its own (N + 1): a case
# may put a device of ours on each.
order=(configfs usb-common usbcore udc-core dummy_hcd libcomposite usb_f_fs hid usbhid hid-generic)
declare -A parameters=([dummy_hcd]="num=2")
for module in "${order[@]}"; do
  file=$(find "$modules/kernel" -name "$module.ko" | head -n1)
  [ -n "$file" ] || { echo "module $module not in $modules" >&2; exit 3; }
  cp "$file" "$root/modules/"
  echo "$module ${parameters[$module]:-}" >> "$root/modules/order"
done

# A program and every shared library it loads, at the same paths.
carry() {
  install -m 755 "$1" "$root/bin/$2"
  { ldd "$1" 2>/dev/null || true; } | grep -o '/[^ ]*' | while read -r library; do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
}
install -m 755 "$gadget" "$root/bin/quelvar-gadget-mouse"
carry "$flash" quelvar-flash
carry "$probe" quelvar-bed-probe
cp "$cases"/*.json "$root/cases/"
# QUELVAR_BED_ONLY=name,name runs only those cases (for working on one).
if [ -n "${QUELVAR_BED_ONLY:-}" ]; then
  grep -v '^#' "$here/cases.txt" | awk -v only=",$QUELVAR_BED_ONLY," 'index(only, "," $1 ",")' > "$root/cases/cases.txt"
else
  cp "$here/cases.txt" "$root/cases/cases.txt"
fi
install -m 755 "$here/guest-init.sh" "$root/init"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) > "$out.part"
mv "$out.part" "$out"
