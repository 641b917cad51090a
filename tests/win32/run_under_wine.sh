#!/usr/bin/env bash
# Runs a Windows program under wine, in a fresh wine prefix on an X display of
# its own, and leaves nothing behind: the wine server and the X server end with
# it, and the prefix is removed.
#
#   run_under_wine.sh [--bmp-to-png BMP PNG] [--prefix-from DIR] <time limit in s> <program.exe> [arguments...]
#   run_under_wine.sh --make-prefix DIR
#
# Making a prefix (wineboot) is most of a short run's time: --make-prefix
# makes one in DIR, made anew, and stops there; --prefix-from DIR starts the
# run from a copy of it (the copy is the run's own, removed after it) instead
# of making one.
#
# Arguments are passed as they are: give Windows paths (Z:\... for a file of
# this machine). With --bmp-to-png, the bitmap the program left is turned into
# a PNG afterwards (ImageMagick) and removed.
#
# Needs wine64, wineserver and Xvfb; WINE64, WINESERVER and XVFB name them when
# they are not on the PATH.
set -euo pipefail

bmp="" png="" template="" make_prefix=""
while [ $# -gt 0 ]; do
  case $1 in
    --bmp-to-png) bmp=$2 png=$3; shift 3 ;;
    --prefix-from) template=$2; shift 2 ;;
    --make-prefix) make_prefix=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ -z "$make_prefix" ]; then
  limit=$1
  shift
fi

wine64=${WINE64:-wine64}
wineserver=${WINESERVER:-wineserver}
xvfb=${XVFB:-Xvfb}

work=$(mktemp -d -t quelvar-wine.XXXXXX)
prefix=${make_prefix:-$work/prefix}
xvfb_pid=""
cleanup() {
  WINEPREFIX=$prefix timeout 30 "$wineserver" -k 2>/dev/null || true
  WINEPREFIX=$prefix timeout 30 "$wineserver" -w 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the descriptor.
exec {display_fd}>"$work/display"
"$xvfb" -displayfd "$display_fd" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec {display_fd}>&-
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb gave no display number" >&2; exit 1; }

export DISPLAY=":$(head -n1 "$work/display")"
export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer dialogs

echo "wine: prefix $WINEPREFIX, display $DISPLAY"
if [ -n "$template" ]; then
  [ -d "$template/drive_c" ] || { echo "no wine prefix in $template (run_under_wine.sh --make-prefix makes one)" >&2; exit 1; }
  cp -a "$template" "$prefix"
else
  [ -z "$make_prefix" ] || rm -rf "$make_prefix"
  timeout 180 "$wine64" wineboot --init >"$work/wineboot.log" 2>&1 || {
    cat "$work/wineboot.log" >&2
    echo "wineboot failed" >&2
    exit 1
  }
  # wine's own fonts (fonts-wine) draw the caption buttons; this wine build does
  # not look for them in its data folder, so they go where Windows keeps fonts.
  if [ -d /usr/share/wine/fonts ]; then
    cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
  fi
  # No window manager runs on the display: wine draws the window frames itself.
  timeout 60 "$wine64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  timeout 60 "$wineserver" -w || true  # wineboot's own processes are done
  [ -z "$make_prefix" ] || exit 0
fi

status=0
timeout "$limit" "$wine64" "$@" || status=$?
if [ "$status" -eq 124 ]; then
  echo "the program did not end within $limit s" >&2
fi
if [ "$status" -eq 0 ] && [ -n "$bmp" ]; then
  convert "$bmp" "$png"
  rm -f "$bmp"
  echo "screenshot: $png"
fi
exit "$status"
