#!/usr/bin/env bash
# The Debian package on this machine, as a user of a fresh Debian would get it:
# built from the default preset's build with cpack, checked by lintian (no
# errors), desktop-file-validate and appstreamcli (offline), installed with
# apt-get, run from /usr/bin (version, list and an update on virtual time
# against the simulated mouse), then removed again. The machine is left as it
# was found: the package and anything apt-get brought with it are purged.
# The window is checked on Wayland in a Debian without X: a fresh root file
# system of this machine's release, made by mmdebstrap from its own apt
# sources, gets the package with apt-get as a user would (Recommends on, so
# qt6-wayland comes with it) and weston; there tests/package/window-on-weston.sh
# starts weston's headless backend and the program as a Wayland session does,
# and sees its window appear natively (its Wayland log, weston's screenshot)
# and SIGTERM end it. The root lives in the build folder and is removed again.
# Runs as root (CI), after the README's test command built everything.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/default
package=quelvar-updater
export DEBIAN_FRONTEND=noninteractive

# Whether dpkg holds anything of the package: any state but "not-installed"
# (a half-installed package or its left configuration files count; a plain
# match on "installed" would also take "not-installed").
package_present() {
  local state
  state=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != "not-installed" ]
}

if package_present; then
  echo "$package is already installed on this machine; this check installs and removes it itself" >&2
  exit 1
fi

echo "-- build the package"
cmake --build --preset default
rm -f "$build"/${package}_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/${package}_*.deb)
echo "$deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

echo "-- lintian"
# Errors fail the check; warnings and the rest are shown for the log.
lintian --fail-on error --display-info "$deb"

echo "-- desktop entry and AppStream metainfo"
contents=$(mktemp -d -t quelvar-deb.XXXXXX)
before=$(mktemp -t quelvar-packages.XXXXXX)
root=''
# The Wayland check's root file system goes, with whatever is still mounted
# in it (mmdebstrap unmounts what it mounted; a run cut short may not have):
# deepest first, and rm stays on the root's own file system.
remove_root() {
  [ -n "$root" ] && [ -d "$root" ] || return 0
  awk -v inside="$root/" 'index($5, inside) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
    while read -r mount; do umount --lazy "$mount"; done
  rm -rf --one-file-system "$root"
}
cleanup() {
  rm -rf "$contents"
  remove_root
  if package_present; then
    apt-get purge -y -qq "$package" >/dev/null || true
  fi
  rm -f "$before"
}
trap cleanup EXIT
dpkg-deb --extract "$deb" "$contents"
desktop-file-validate "$contents"/usr/share/applications/*.desktop
appstreamcli validate --no-net "$contents"/usr/share/metainfo/*.metainfo.xml
for size in 16 32 48 64 128; do
  file "$contents/usr/share/icons/hicolor/${size}x${size}/apps/"*.png | grep -q "PNG image data, $size x $size"
done

echo "-- the window on Wayland, in a Debian without X"
wayland_check_start=$(date +%s)
command -v mmdebstrap >/dev/null || { echo "mmdebstrap is not installed (tools/deps/package.txt)" >&2; exit 1; }
# apt reads these; the disabled leftovers beside them it does not.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] && grep -qv '^\s*\(#\|$\)' "$file" && sources+=("$file")
done
[ ${#sources[@]} -gt 0 ] || { echo "this machine has no apt sources" >&2; exit 1; }
suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
[ -n "$suite" ] || { echo "/etc/os-release names no release" >&2; exit 1; }
root=$(mktemp -d "$PWD/$build/package-root.XXXXXX")
check=/srv/package-check
# Recommends on is apt's default on a user's machine (mmdebstrap's own is
# off): the package's Recommends come with it, as they would there. weston is
# the check's own, without its Recommends. The packages the package brought
# are noted before weston comes.
# The root is thrown away: dpkg need not sync, and apt fetches no translations.
mmdebstrap --variant=apt --mode=root --aptopt='APT::Install-Recommends "true"' \
  --aptopt='Acquire::Languages "none"' --dpkgopt=force-unsafe-io \
  --customize-hook="copy-in $PWD/$deb /tmp" \
  --customize-hook="chroot \"\$1\" apt-get install -y -q /tmp/$(basename "$deb")" \
  --customize-hook="mkdir \"\$1$check\"" \
  --customize-hook="chroot \"\$1\" dpkg-query -W -f='\${Package}\\n' > \"\$1$check/with-package.txt\"" \
  --customize-hook="chroot \"\$1\" apt-get install -y -q --no-install-recommends weston" \
  --customize-hook="copy-in $PWD/tests/package/window-on-weston.sh $check" \
  --customize-hook="chroot \"\$1\" bash $check/window-on-weston.sh $check/out" \
  "$suite" "$root" "${sources[@]}"
out=$root$check/out
root_packages() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Package}\n' | sort; }
# qt6-wayland came with the package, by its Recommends: installed before weston,
# and marked as installed automatically (apt-get was not told its name).
grep -qx qt6-wayland "$root$check/with-package.txt" || { echo "qt6-wayland did not come with the package" >&2; exit 1; }
test "$(chroot "$root" apt-mark showauto qt6-wayland)" = qt6-wayland
servers=$(root_packages | grep -E '^(xserver-.*|xwayland|xvfb|xnest|xorg|tigervnc-.*)$' || true)
if [ -n "$servers" ]; then
  echo "an X server is installed in the root: $servers" >&2
  exit 1
fi
# X client libraries are there all the same: libqt6gui6 holds Qt's xcb
# platform and so depends on libxcb and libX11 (and libSM/libICE for X's
# session management), Mesa's GL on GLX and DRI3 over xcb; weston's RDP and
# video libraries bring a few more. With no X server and no DISPLAY none of
# them is used.
echo "X client libraries in the root (none of them in use), whether the package or weston brought them, and the installed packages that depend on them:"
root_packages |
  grep -E '^(x11-common|lib(x11|xcb|xau|xdmcp|xext|xrender|xfixes|xi|xrandr|xcursor|xinerama|xcomposite|xdamage|xtst|xft|xss|xxf86[a-z]*|xshmfence|xkbcommon-x11|xkbfile|xv|xmu|xt|xpm|xaw[0-9]*|sm|ice|glx|va-x11|vdpau)([-0-9].*)?)$' |
  while read -r library; do
    users=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Package}|${Pre-Depends}, ${Depends}\n' |
            awk -F'|' -v lib="$library" '{ n = split($2, d, /[,|]/); for (i = 1; i <= n; i++) {
                                            sub(/^ +/, "", d[i]); sub(/[ :(].*/, "", d[i]); if (d[i] == lib) { print $1; break } } }' |
            tr '\n' ' ')
    origin=weston
    grep -qx "$library" "$root$check/with-package.txt" && origin=package
    echo "  $library ($origin): ${users:-none (a Recommends)}"
  done
echo "packages in the root: $(root_packages | wc -l), $(wc -l <"$root$check/with-package.txt") before weston"
# weston's plain background is one colour before the window; the window's
# drawing, its text smoothed, has many.
colours_before=$(convert "$out/before.png" -format %k info:)
colours_after=$(convert "$out/after.png" -format %k info:)
echo "weston's screen: $colours_before colour(s) before the window, $colours_after with it"
cp "$out/after.png" "$build/updater-on-weston.png"
echo "the window on weston: $(pwd)/$build/updater-on-weston.png"
if [ "$colours_before" -gt 1 ] || [ "$colours_after" -lt 16 ]; then
  echo "weston's screenshot does not show the window" >&2
  exit 1
fi
remove_root
echo "the window on Wayland checked in $(( $(date +%s) - wayland_check_start )) s"

echo "-- install"
dpkg-query -W -f='${Package}\n' | sort >"$before"
apt-get -o DPkg::Lock::Timeout=600 install -y -qq "./$deb"
dpkg -L "$package" | grep -qx /usr/lib/udev/rules.d/70-quelvar-mouse.rules

echo "-- run from /usr/bin"
test "$(command -v quelvar-flash)" = /usr/bin/quelvar-flash
/usr/bin/quelvar-flash --version
/usr/bin/quelvar-flash --simulate --list
expected="Firmware update successful! Your mouse firmware is now: version 3.02"
output=$(/usr/bin/quelvar-flash --simulate --virtual-time)
echo "$output" | sed -n '1,2p;$p'
test "$(tail -n 1 <<<"$output")" = "$expected"
/usr/bin/quelvar-flash --simulate --virtual-time --json | tail -n 1 | grep -qF '"exit_status":0'
test -x /usr/bin/quelvar-updater
dpkg -L "$package" | grep -qx /usr/share/man/man1/quelvar-flash.1.gz

echo "-- remove"
apt-get purge -y -qq "$package"
# Whatever the install brought along goes too.
added=$(comm -13 "$before" <(dpkg-query -W -f='${Package}\n' | sort))
if [ -n "$added" ]; then
  echo "removing what the install brought along: $added"
  # shellcheck disable=SC2086
  apt-get purge -y -qq $added
fi
if package_present; then
  echo "$package is still installed" >&2
  exit 1
fi
for path in /usr/bin/quelvar-flash /usr/bin/quelvar-updater /usr/lib/udev/rules.d/70-quelvar-mouse.rules \
            /usr/share/doc/$package; do
  if [ -e "$path" ]; then
    echo "$path is left behind after the removal" >&2
    exit 1
  fi
done
diff "$before" <(dpkg-query -W -f='${Package}\n' | sort)
echo "package built, checked, installed, run and removed"
