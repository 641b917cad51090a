#!/usr/bin/env bash
# Fetches Debian's kernel for the test bed into CACHE (a folder of the build
# tree) and prepares it: the package linux-image-amd64 depends on, downloaded
# by apt; its uncompressed vmlinux (QEMU boots it directly through PVH, which
# spares the guest the XZ unpacking); its modules with a modules.dep written by
# depmod. A second run finds everything in CACHE and downloads nothing.
#
# Prints the kernel release on success. Exit status 3: the kernel cannot be had
# here (no apt, no candidate, download refused), with the reason on stderr.
set -euo pipefail
cache=${1:?usage: fetch-kernel.sh CACHE}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
# Both test beds may ask at once: the first fetches, the second waits and
# finds it cached.
exec 9> "$cache/.lock"
flock 9

unavailable() { echo "kernel unavailable: $*" >&2; exit 3; }

if [ -s "$cache/release" ] && [ -s "$cache/vmlinux" ] && [ -s "$cache/modules/lib/modules/$(cat "$cache/release")/modules.dep" ]; then
  cat "$cache/release"
  exit 0
fi

command -v apt-cache >/dev/null || unavailable "no apt on this machine"
command -v depmod >/dev/null || command -v /usr/sbin/depmod >/dev/null || unavailable "depmod (kmod) is not installed"
depends() { apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n1; }
package=$(depends || true)
if [ -z "$package" ] && [ "$(id -u)" -eq 0 ]; then
  apt-get -o DPkg::Lock::Timeout=600 update -qq >&2 || true
  package=$(depends || true)
fi
[ -n "$package" ] || unavailable "apt knows no package that linux-image-amd64 depends on (apt-get update?)"

rm -rf "$cache/download" "$cache/root" "$cache/modules"
mkdir -p "$cache/download"
(cd "$cache/download" && apt-get download -q "$package" >&2) || unavailable "apt-get download $package failed"
deb=$(ls "$cache/download"/*.deb | head -n1)
mkdir -p "$cache/root"
dpkg-deb -x "$deb" "$cache/root"
release=$(ls "$cache/root/lib/modules" | head -n1)
[ -n "$release" ] || unavailable "$package has no modules"
bzimage="$cache/root/boot/vmlinuz-$release"
[ -s "$bzimage" ] || unavailable "$package has no /boot/vmlinuz-$release"

# The bzImage's setup header says where its compressed payload lies: setup
# sectors at 0x1F1, payload offset and length at 0x248 and 0x24C (after the
# setup code, which is (setup_sects + 1) * 512 bytes).
u8() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
setup_sects=$(u8 "$bzimage" $((0x1F1)))
[ "$setup_sects" -ne 0 ] || setup_sects=4
payload_offset=$(u32 "$bzimage" $((0x248)))
payload_length=$(u32 "$bzimage" $((0x24C)))
start=$(( (setup_sects + 1) * 512 + payload_offset ))
tail -c +$((start + 1)) "$bzimage" | head -c "$payload_length" | xz -dc > "$cache/vmlinux.part" 2>/dev/null || true
head -c 4 "$cache/vmlinux.part" | grep -q 'ELF' || unavailable "the payload of $bzimage is not an XZ-compressed ELF vmlinux"
mv "$cache/vmlinux.part" "$cache/vmlinux"

mkdir -p "$cache/modules/lib/modules"
mv "$cache/root/lib/modules/$release" "$cache/modules/lib/modules/"
PATH=$PATH:/usr/sbin:/sbin depmod -b "$cache/modules" "$release"
rm -rf "$cache/root" "$cache/download"
echo "$release" > "$cache/release"
echo "$release"
