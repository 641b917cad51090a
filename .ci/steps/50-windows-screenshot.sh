#!/usr/bin/env bash
# The default build's wine tests leave screenshots of the Windows program's
# window after an update; say where they are, so they can be looked at.
set -euo pipefail
cd "$(dirname "$0")/../.."
shot=build/default/windows-tests/updater-after-update.png
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "mingw-w64 is not installed: no Windows program, no screenshot"
  exit 0
fi
if [ ! -s "$shot" ]; then
  echo "missing: $shot (the test windows.x86_64.program_updates_simulated_mouse makes it)" >&2
  exit 1
fi
echo "Windows program after a simulated update: $(pwd)/$shot"
identify "$shot"
# The wine test bed leaves the shipped program's window after a real update in
# its guest.
guest_shot=build/default/tests/wine-bed/bed/updater-in-guest.png
if [ ! -s "$guest_shot" ]; then
  echo "missing: $guest_shot (the test wine.bed makes it)" >&2
  exit 1
fi
echo "The shipped program after an update in the wine test bed's guest: $(pwd)/$guest_shot"
identify "$guest_shot"
