#!/usr/bin/env bash
# Runs a command in a desktop session of its own, as a screen reader's user has
# one: a private D-Bus session bus (through which the accessibility bus is
# started on demand), a private runtime folder, and a display server, either X
# (Xvfb) or a Wayland compositor (weston's headless backend, drawing with
# pixman so that weston-screenshooter can read its screen).
#
#   desktop_session.sh x11|wayland COMMAND [ARGUMENT...]
#
# The command sees DISPLAY (X) or WAYLAND_DISPLAY (Wayland), XDG_SESSION_TYPE
# and DBUS_SESSION_BUS_ADDRESS, and no variable of the other kind of session.
# Everything started here ends with the command; its exit status is the
# command's.
set -euo pipefail

kind=${1:?usage: desktop_session.sh x11|wayland COMMAND [ARGUMENT...]}
shift
[ $# -gt 0 ] || { echo "desktop_session.sh: no command" >&2; exit 2; }

work=$(mktemp -d -t quelvar-desktop.XXXXXX)
chmod 700 "$work"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR=$work
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS

# Waits up to ten seconds until TEST (a test of the "test" command, as
# "-s FILE") holds while the server runs; on failure shows the server's log.
wait_for_server() {
  local log=$1
  shift
  for _ in $(seq 100); do
    test "$@" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$log" >&2
  echo "desktop_session.sh: the $kind display server did not start" >&2
  exit 1
}

case $kind in
  x11)
    # Xvfb picks a free display itself and writes its number to the descriptor.
    exec {display_fd}>"$work/display"
    Xvfb -displayfd "$display_fd" -screen 0 1024x768x24 -nolisten tcp >"$work/server.log" 2>&1 &
    server_pid=$!
    exec {display_fd}>&-
    wait_for_server "$work/server.log" -s "$work/display"
    export DISPLAY=":$(head -n1 "$work/display")"
    export XDG_SESSION_TYPE=x11
    ;;
  wayland)
    # --debug lets weston-screenshooter take the screen; --idle-time=0 keeps the
    # screen from blanking.
    weston --backend=headless-backend.so --use-pixman --width=1024 --height=768 --socket=wayland-quelvar \
      --idle-time=0 --debug >"$work/server.log" 2>&1 &
    server_pid=$!
    wait_for_server "$work/server.log" -S "$work/wayland-quelvar"
    export WAYLAND_DISPLAY=wayland-quelvar
    export XDG_SESSION_TYPE=wayland
    ;;
  *)
    echo "desktop_session.sh: unknown session kind '$kind' (x11 or wayland)" >&2
    exit 2
    ;;
esac

# The session bus ends with the command.
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
