#!/usr/bin/env bash
# The default build's wine tests leave a screenshot of the Windows program's
# window after a simulated update; say where it is, so it can be looked at.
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
