#!/usr/bin/env bash
# Builds a QEMU test bed's initramfs (a gzipped newc cpio): busybox-static as
# /bin with its applets, the kernel modules the guest loads first with
# everything they depend on, in load order, and the bed's own files.
#
#   build-initramfs.sh OUT KERNEL_CACHE INIT [ITEM...]
#
# KERNEL_CACHE is fetch-kernel.sh's cache, INIT the guest's /init. The items:
#   --module NAME [PARAMETER=VALUE...]    a module the guest loads, with its parameters
#   --carry NAME...                       modules carried and not loaded: each
#                                         one's file as /modules/NAME.ko, for a
#                                         program of the guest to load; what
#                                         each depends on is loaded, after the
#                                         --module ones
#   --dir DIR...                          empty folders
#   --file DIR FILE...                    files copied into DIR
#   --program DIR FILE...                 programs installed into DIR, each with
#                                         every shared library it loads, at the
#                                         library's own path
#   --cases DIR CASES                     the bed's case list as DIR/cases.txt;
#                                         QUELVAR_BED_ONLY=name,name keeps only
#                                         those cases (for working on one)
# DIRs are paths inside the initramfs, without the leading /.
#
# modprobe --show-depends works the load order out from the cache's
# modules.dep: /modules/order names one module a line (its file is
# /modules/NAME.ko), followed by its parameters. A carried module is in
# /modules but not in the order (unless something loaded depends on it).
#
# Exit status 3: what the guest needs cannot be had here (the reason on stderr).
set -euo pipefail
out=$1 cache=$2 init=$3
shift 3
release=$(cat "$cache/release")
PATH=$PATH:/usr/sbin:/sbin command -v modprobe >/dev/null || { echo "modprobe (kmod) is not installed" >&2; exit 3; }
busybox=$(command -v busybox)
{ ldd "$busybox" 2>&1 || true; } | grep -q "not a dynamic" ||
  { echo "busybox at $busybox is not static (install busybox-static)" >&2; exit 3; }

root=$(mktemp -d "${out}.root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,modules}
cp "$busybox" "$root/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$root/bin/$applet"
done
install -m 755 "$init" "$root/init"

# A program and every shared library it loads (none if it is static or a
# script), at the same paths.
carry() {
  install -m 755 "$1" "$root/$2/"
  { ldd "$1" 2>/dev/null || true; } | { grep -o '/[^ ]*' || true; } | while read -r library; do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
}

modules=()
carried=()
while [ $# -gt 0 ]; do
  item=$1
  shift
  # The item's words: up to the next item.
  words=()
  while [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; do
    words+=("$1")
    shift
  done
  case $item in
    --module) modules+=("${words[*]}") ;;
    --carry) carried+=("${words[@]}") ;;
    --dir) for dir in "${words[@]}"; do mkdir -p "$root/$dir"; done ;;
    --file)
      mkdir -p "$root/${words[0]}"
      cp "${words[@]:1}" "$root/${words[0]}/"
      ;;
    --program)
      mkdir -p "$root/${words[0]}"
      for program in "${words[@]:1}"; do carry "$program" "${words[0]}"; done
      ;;
    --cases)
      mkdir -p "$root/${words[0]}"
      if [ -n "${QUELVAR_BED_ONLY:-}" ]; then
        grep -v '^#' "${words[1]}" | awk -v only=",$QUELVAR_BED_ONLY," 'index(only, "," $1 ",")' \
          > "$root/${words[0]}/cases.txt"
      else
        cp "${words[1]}" "$root/${words[0]}/cases.txt"
      fi
      ;;
    *) echo "build-initramfs.sh: unknown item $item" >&2; exit 2 ;;
  esac
done

# Each module after what it depends on, once, with the parameters asked for;
# a carried module's dependencies after them, the carried module itself only
# copied (it comes last in what modprobe shows for it).
depends() {
  PATH=$PATH:/usr/sbin:/sbin modprobe -d "$cache/modules" -S "$release" --show-depends "$@" \
    > "$root/modules/depends" ||
    { echo "module $1 is not among the modules of $release in $cache" >&2; exit 3; }
}
for request in "${modules[@]}"; do
  read -r -a words <<< "$request"
  depends "${words[@]}"
  cat "$root/modules/depends"
done > "$root/modules/insmod"
for module in "${carried[@]}"; do
  depends "$module"
  grep '^insmod ' "$root/modules/depends" | sed '$d' >> "$root/modules/insmod"
  file=$(grep '^insmod ' "$root/modules/depends" | tail -n 1 | cut -d' ' -f2)
  [ -n "$file" ] || { echo "module $module has no file of its own in $cache" >&2; exit 3; }
  cp "$file" "$root/modules/"
done
awk '$1 == "insmod" && !seen[$2]++' "$root/modules/insmod" | while read -r _ file parameters; do
  cp "$file" "$root/modules/"
  echo "$(basename "$file" .ko)${parameters:+ $parameters}" >> "$root/modules/order"
done
rm -f "$root/modules/depends" "$root/modules/insmod"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) > "$out.part"
mv "$out.part" "$out"
