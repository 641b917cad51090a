#!/usr/bin/env bash
# Runs inside a Debian root file system that holds the installed package and
# weston but no X server (.ci/steps/60-debian-package.sh builds it): starts
# weston's headless backend and /usr/bin/quelvar-updater as a Wayland desktop
# session starts a program, as an ordinary user, and checks that the window
# appears on weston natively:
#   - the program's own Wayland log (WAYLAND_DEBUG=1) shows an xdg_toplevel
#     titled as the window, and a buffer attached and committed on its surface;
#   - weston's screenshot shows the window (its desktop shell here has a plain
#     background and no panel: one colour before the window, the window's
#     drawing after; OUT/before.png and OUT/after.png, counted outside, where
#     an image tool is);
#   - the program still runs after a few seconds, and SIGTERM closes the idle
#     window and ends it with exit status 0.
# The session has XDG_SESSION_TYPE=wayland and WAYLAND_DISPLAY, no DISPLAY and
# no QT_QPA_PLATFORM: Qt chooses its Wayland platform itself.
#
#   window-on-weston.sh OUT
#
# OUT (created) receives the logs and the screenshots.
set -euo pipefail
out=$1
title="Orvalen Quelvar Firmware Updater"
socket=quelvar-check
user=quelvar-desktop

fail() { echo "window-on-weston: $*" >&2; exit 1; }

for server in X Xorg Xwayland Xvfb Xvnc Xephyr Xnest; do
  if command -v "$server" >/dev/null; then
    fail "an X server is installed: $(command -v "$server")"
  fi
done

id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"
mkdir -p "$out"
chown "$user": "$out"
runtime=$(mktemp -d /tmp/runtime.XXXXXX)
chown "$user": "$runtime"
chmod 0700 "$runtime"

# A command as the user, in OUT and an environment of its own: nothing of
# this script's environment (DISPLAY, QT_*) reaches it. setsid, setpriv and
# env each exec the next, so a command started in the background is $!, and
# the leader of a process group of its own that ends with it.
as_user=(setsid setpriv --reuid="$user" --regid="$user" --init-groups --reset-env
         env -i -C "$out" HOME="/home/$user" USER="$user" LOGNAME="$user" PATH=/usr/bin:/bin LANG=C.UTF-8
         XDG_RUNTIME_DIR="$runtime")

# Whether the process PID has ended (gone, or a zombie not yet waited for).
ended() { [ ! -e "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
running() { ! ended "$1"; }

weston_pid='' updater_pid=''
stop() {
  local pid
  for pid in $updater_pid $weston_pid; do
    kill -TERM -- "-$pid" 2>/dev/null || true
    wait_for 5 ended "$pid" || true
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$runtime"
}
trap stop EXIT

# Waits up to SECONDS for COMMAND to succeed.
#   wait_for SECONDS COMMAND...
wait_for() {
  local tenths=$(($1 * 10))
  shift
  while ! "$@"; do
    tenths=$((tenths - 1))
    [ "$tenths" -gt 0 ] || return 1
    sleep 0.1
  done
}

# --debug lets weston-screenshooter take the screen; the pixman renderer draws
# what the headless backend would otherwise only compose.
printf '[shell]\nbackground-color=0xff202020\npanel-position=none\n' >"$out/weston.ini"
"${as_user[@]}" weston --backend=headless-backend.so --use-pixman --width=1024 --height=768 \
  --config="$out/weston.ini" --socket="$socket" --idle-time=0 --debug --log="$out/weston.log" &
weston_pid=$!
wait_for 20 test -S "$runtime/$socket" || { cat "$out/weston.log" >&2; fail "weston did not open its socket"; }

screenshot() {
  rm -f "$out"/wayland-screenshot-*.png
  "${as_user[@]}" WAYLAND_DISPLAY="$socket" timeout 20 weston-screenshooter
  mv "$out"/wayland-screenshot-*.png "$out/$1"
}
screenshot before.png

: >"$out/updater.log"
"${as_user[@]}" XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY="$socket" WAYLAND_DEBUG=1 \
  /usr/bin/quelvar-updater >"$out/updater.log" 2>&1 &
updater_pid=$!

# The window's objects in the program's Wayland log: its toplevel (by its
# title), the xdg_surface that made it, and that one's wl_surface.
shown() {
  local toplevel xdg_surface surface
  toplevel=$(grep -oE "xdg_toplevel@[0-9]+\.set_title\(\"$title\"\)" "$out/updater.log" | head -n 1 | cut -d. -f1) || return 1
  [ -n "$toplevel" ] || return 1
  xdg_surface=$(grep -oE "xdg_surface@[0-9]+\.get_toplevel\(new id $toplevel\)" "$out/updater.log" | head -n 1 | cut -d. -f1)
  [ -n "$xdg_surface" ] || return 1
  surface=$(grep -oE "get_xdg_surface\(new id $xdg_surface, wl_surface@[0-9]+\)" "$out/updater.log" | head -n 1 |
            grep -oE 'wl_surface@[0-9]+')
  [ -n "$surface" ] || return 1
  # A buffer attached to the surface, then a commit of it.
  sed -n "/-> $surface\.attach(wl_buffer@/,\$p" "$out/updater.log" | grep -q -- "-> $surface\.commit()" || return 1
  echo "$toplevel of $xdg_surface on $surface, titled \"$title\", a buffer attached and committed"
}
if ! wait_for 30 shown >/dev/null; then
  tail -n 40 "$out/updater.log" >&2
  running "$updater_pid" || fail "the program ended before its window appeared on weston"
  fail "no window titled \"$title\" with a committed buffer in the program's Wayland log"
fi
shown
# What Qt said besides the protocol, for the log.
grep -v '^\[' "$out/updater.log" || true

sleep 3
running "$updater_pid" || { tail -n 40 "$out/updater.log" >&2; fail "the program ended by itself"; }
screenshot after.png

kill -TERM "$updater_pid"
status=0
wait_for 10 ended "$updater_pid" || fail "SIGTERM did not end the program within 10 s"
wait "$updater_pid" || status=$?
updater_pid=''
[ "$status" -eq 0 ] || { tail -n 20 "$out/updater.log" >&2; fail "after SIGTERM the program exited with $status"; }
echo "SIGTERM closed the window; the program exited 0"
