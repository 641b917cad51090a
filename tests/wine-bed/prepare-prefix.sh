#!/bin/bash
# Makes the wine prefix of the wine test bed's guest, once per disk and per
# version of this script (run-bed.sh keeps it in a copy-on-write overlay of
# the disk, named by this script's digest). Runs in the guest, from
# guest-run.sh, with WINEPREFIX and DISPLAY set. Prints wine's output; exit
# status 0 when the prefix is ready.
set -u
status=0
wineboot --init 2>&1 || status=1
# winebus: the SDL bus fails without libSDL2, and then the udev bus, which
# reads hidraw, never starts: off. Its evdev half would take the mouse's
# pointer interface for a joystick-like device of its own, and after an unplug
# its reading thread spins on the dead event node and never sees another udev
# event (the re-enumerated mouse stays unseen): off too, hidraw serves every
# interface.
winebus='HKLM\System\CurrentControlSet\Services\winebus'
wine reg add "$winebus" /v 'Enable SDL' /t REG_DWORD /d 0 /f 2>&1 || status=1
wine reg add "$winebus" /v DisableInput /t REG_DWORD /d 1 /f 2>&1 || status=1
# No window manager runs on the display: wine draws the window frames itself.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f 2>&1 || status=1
# wine's own fonts (fonts-wine) draw the caption buttons; this wine build does
# not look for them in its data folder, so they go where Windows keeps fonts.
cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" || status=1
wineserver -w
exit $status
