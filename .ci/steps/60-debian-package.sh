#!/usr/bin/env bash
# The Debian package on this machine, as a user of a fresh Debian would get it:
# built from the default preset's build with cpack, checked by lintian (no
# errors), desktop-file-validate and appstreamcli (offline), installed with
# apt-get, run from /usr/bin (version, list and an update on virtual time
# against the simulated mouse), then removed again. The machine is left as it
# was found: the package and anything apt-get brought with it are purged.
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
cleanup() {
  rm -rf "$contents"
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
