#!/usr/bin/env bash
# Builds the wine test bed's guest disk: a Debian root file system of this
# machine's release, amd64 with i386 beside it, holding wine (32 and 64 bit),
# udev, Xvfb and xdotool (guest-packages.txt), made by mmdebstrap from this
# machine's own apt sources and turned into an ext4 image.
#
#   build-guest-image.sh [CACHE]
#
# CACHE is by default $QUELVAR_TEST_BED_CACHE/wine-guest, and that by default
# ${XDG_CACHE_HOME:-~/.cache}/quelvar-test-beds: outside any build tree, so
# that every build on the machine shares one image.
#
# The image lives in CACHE/<key>/root.ext4, where the key is a digest of what
# goes into it (this script, the package list, the release and the apt
# sources): a second run with the same inputs finds it and builds nothing, a
# changed input builds a new one and removes the old. Prints the image's
# folder. Exit status 3: the image cannot be built here (no mmdebstrap, no
# apt sources, download refused), with the reason on stderr.
set -euo pipefail
cache=${1:-${QUELVAR_TEST_BED_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quelvar-test-beds}/wine-guest}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

unavailable() { echo "guest image unavailable: $*" >&2; exit 3; }

# apt reads these; the disabled leftovers beside them it does not.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] && grep -qv '^\s*\(#\|$\)' "$file" && sources+=("$file")
done
[ ${#sources[@]} -gt 0 ] || unavailable "this machine has no apt sources"
. /etc/os-release
suite=${VERSION_CODENAME:-}
[ -n "$suite" ] || unavailable "/etc/os-release names no release"

packages=$(sed 's/#.*//' "$here/guest-packages.txt" | tr -s ' \t\n' ' ' | sed 's/^ //; s/ $//')
key=$( { cat "$0" "$here/guest-packages.txt"; echo "$suite"; cat "${sources[@]}"; } | sha256sum | cut -c1-16)
image_dir="$cache/$key"

exec {lock}>"$cache/lock"
flock "$lock"
if [ -s "$image_dir/root.ext4" ] && [ -e "$image_dir/built" ]; then
  echo "$image_dir"
  exit 0
fi

command -v mmdebstrap >/dev/null || unavailable "mmdebstrap is not installed"
command -v mkfs.ext4 >/dev/null || command -v /usr/sbin/mkfs.ext4 >/dev/null || unavailable "mkfs.ext4 (e2fsprogs) is not installed"
[ "$(id -u)" -eq 0 ] || unavailable "building the guest's root file system needs root (mmdebstrap's root mode)"

# One image at a time: an older one is of no further use.
find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" -exec rm -rf {} +
rm -rf "$image_dir"
mkdir -p "$image_dir"
root="$image_dir/root"
start=$(date +%s)
echo "building the guest's root file system ($suite, amd64+i386: $packages)" >&2
mmdebstrap --variant=apt --mode=root --architectures=amd64,i386 \
  --aptopt='APT::Install-Recommends "false"' \
  --include="${packages// /,}" \
  --customize-hook='echo quelvar-wine-bed > "$1/etc/hostname"' \
  --customize-hook='rm -rf "$1/var/cache/apt/archives"/*.deb "$1/var/lib/apt/lists"/*_Packages' \
  "$suite" "$root" "${sources[@]}" >&2 || unavailable "mmdebstrap failed (see above)"

# Room for the wine prefix (about 900 MB: wine copies its DLLs into it) beside
# what is installed; the file is sparse, and only what is written takes space.
used=$(du -sm "$root" | cut -f1)
size=$((used + 2048))
PATH=$PATH:/usr/sbin:/sbin mkfs.ext4 -q -F -L quelvar-root -d "$root" "$image_dir/root.ext4.part" "${size}M" >&2
rm -rf "$root"
mv "$image_dir/root.ext4.part" "$image_dir/root.ext4"
touch "$image_dir/built"
echo "guest image built in $(( $(date +%s) - start )) s: $image_dir/root.ext4 ($size MB)" >&2
echo "$image_dir"
