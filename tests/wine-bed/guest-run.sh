#!/bin/bash
# The wine test bed's second stage, PID 1 of the Debian guest (first-stage.sh
# hands over to it). Two modes:
#
#   prepare  makes the wine prefix (prepare-prefix.sh); run-bed.sh keeps it.
#   cases    runs every case of /run/bed/cases/cases.txt with the shipped
#            32-bit programs (the dialog, the console flasher) under wine on
#            Xvfb against the gadget mouse on dummy_hcd, through the real
#            kernel's HID class path.
#
# The report goes to the second serial port between the markers the host
# splits on (=== case NAME ... === end NAME, === bed done); files (screenshots,
# the images the gadget received) go to the second disk as a tar.
# Debian keeps wine64 and wineserver in /usr/lib/wine; the apt variant has no
# mount, busybox (from the first stage) mounts.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/lib/wine:/run/bed/bin
export HOME=/root WINEPREFIX=/root/.wine WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer dialogs
mode=$1
out=/dev/ttyS1
say() { echo "$*" > $out; }
uptime_now() { cut -d' ' -f1 /proc/uptime; }
# Seconds since START (an uptime_now), to a tenth.
since() { awk -v a="$1" -v b="$(uptime_now)" 'BEGIN { printf "%.1f", b - a }'; }
finish() {
  sync
  busybox mount -o remount,ro / 2>/dev/null
  busybox poweroff -f
}

busybox mount -t tmpfs tmpfs /tmp
mkdir -p /dev/shm /dev/pts
busybox mount -t tmpfs tmpfs /dev/shm
busybox mount -t devpts devpts /dev/pts
busybox mount -t configfs configfs /sys/kernel/config
say "=== bed start $(uname -r), mode $mode"

Xvfb :0 -screen 0 1024x768x24 -nolisten tcp > /tmp/xvfb.log 2>&1 &
export DISPLAY=:0
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X0 ] && break; sleep 0.1; done

if [ "$mode" = prepare ]; then
  start=$(uptime_now)
  /run/bed/prepare-prefix.sh > /tmp/prepare.log 2>&1
  status=$?
  tr -d '\r' < /tmp/prepare.log > $out
  say "--- prefix made in $(since "$start") s, status $status"
  [ $status -eq 0 ] && say "=== prefix ready"
  finish
fi

# udevd keeps the database and sends the events winebus's udev bus follows.
/lib/systemd/systemd-udevd --daemon > /tmp/udevd.log 2>&1 || say "--- udevd did not start: $(cat /tmp/udevd.log)"
udevadm trigger --action=add > /dev/null 2>&1
udevadm settle --timeout=30
# wine, once before the cases: its version, and the prefix's winebus options.
start=$(uptime_now)
wine reg query 'HKLM\System\CurrentControlSet\Services\winebus' > /tmp/reg.txt 2>&1
grep -q 'DisableInput.*0x1' /tmp/reg.txt || say "--- winebus's options are not set in this prefix: $(tr -d '\r' < /tmp/reg.txt)"
say "--- wine $(wine --version 2>/dev/null), first program in $(since "$start") s"
wineserver -w
# run-bed.sh's QUELVAR_WINEDEBUG reaches here as quelvar.winedebug on the
# kernel's command line: the program runs with those wine debug channels, and
# wine's services (winebus among them), which it starts, inherit them and its
# output.
program_debug=$(sed -n 's/.*quelvar\.winedebug=\([^ ]*\).*/\1/p' /proc/cmdline)

program="/run/bed/win/Orvalen Quelvar Firmware Updater.exe"
flasher=/run/bed/win/quelvar-flash.exe
probe() { timeout 600 wine /run/bed/win/quelvar_window_probe.exe "$@"; }
files=/tmp/files
mkdir -p $files

wait_for_hidraw() {
  for _ in $(seq "$1"); do
    for node in /sys/class/hidraw/hidraw*; do [ -e "$node" ] && return 0; done
    sleep 0.1
  done
  return 1
}

# One output of the console flasher, FILE, as NAME (stdout, stderr): a line
# that counts its lines, its CRs and its lines ending in CR LF (the report
# drops every CR), then the text.
report_output() {
  local name=$1 file=$2
  say "--- $name: $(grep -c '' "$file") lines, $(tr -cd '\r' < "$file" | wc -c) CRs, $(grep -c $'\r$' "$file") ending in CR LF"
  tr -d '\r' < "$file" > $out
}

# A step of a case: click[:PERCENT] (the user's click, then the attempt it
# starts, followed to its end; with PERCENT, a close tried at that point),
# mice:PRODUCT (once an interface of that product ID is present, the mouse's
# interfaces as the program's HID backend sees them: where each is plugged in
# and the device nodes that says so), screenshot, close (the close box, then
# the process's end), flash[:ARGUMENTS] (the console flasher run to its end
# with those arguments, comma-separated, as a user's shell runs it: its
# standard output and error, and its exit status as the shell sees it).
run_step() {
  local name=$1 step=$2 coordinates x y close_at="" start
  start=$(uptime_now)
  case $step in
    click:*) close_at=${step#click:} ;;
  esac
  case $step in
    click*)
      coordinates=$(probe button 120 | tr -d '\r')
      say "--- button: $coordinates"
      read -r _ x y <<< "$coordinates"
      say "--- click at $(date +%s.%N)"
      xdotool mousemove --sync "$x" "$y" click 1
      say "--- follow"
      probe follow 400 $close_at 2>&1 | tr -d '\r' > $out
      say "--- follow exit ${PIPESTATUS[0]}"
      ;;
    mice:*)
      # Into a file, not a pipe: a wine process started along with the probe
      # (wine's services, when it comes first in the session) would keep a
      # pipe open to the session's end, and the step with it; a first run
      # that listed the mouse right after the program's start hung there.
      say "--- mice"
      probe mice 60 "${step#mice:}" > /tmp/mice.txt 2>&1
      local mice_status=$?
      tr -d '\r' < /tmp/mice.txt > $out
      say "--- mice exit $mice_status"
      ;;
    flash | flash:*)
      local arguments=() flash_status begun
      [ "$step" = flash ] || IFS=, read -r -a arguments <<< "${step#flash:}"
      say "--- flash ${arguments[*]}"
      begun=$(uptime_now)
      # Into files, as the mice step's output, and with wine's own messages
      # off: what is left is the program's.
      WINEDEBUG=-all timeout 300 wine "$flasher" "${arguments[@]}" > /tmp/flash.out 2> /tmp/flash.err
      flash_status=$?
      report_output stdout /tmp/flash.out
      report_output stderr /tmp/flash.err
      say "--- flash exit $flash_status after $(since "$begun") s"
      ;;
    screenshot)
      probe screenshot "Z:\\tmp\\files\\$name.bmp" 2>&1 | tr -d '\r' > $out
      ;;
    close)
      probe close 60 2>&1 | tr -d '\r' > $out
      local status=timeout
      for _ in $(seq 300); do
        if ! kill -0 "$program_pid" 2>/dev/null; then
          wait "$program_pid"
          status=$?
          break
        fi
        sleep 0.1
      done
      say "--- program exit $status"
      ;;
    *) say "--- unknown step $step" ;;
  esac
  say "--- step $step took $(since "$start") s"
}

# Whether STEPS drive the dialog (a click, a screenshot, its close box).
drives_dialog() {
  local step
  for step in $1; do
    case $step in click* | screenshot | close) return 0 ;; esac
  done
  return 1
}

run_case() {
  local name=$1 scenario=$2 steps=$3 gadget="" step start holder=""
  start=$(uptime_now)
  say "=== case $name"
  dmesg -C
  if [ "$scenario" != - ]; then
    quelvar-gadget-mouse "/run/bed/cases/$scenario" --image "$files/$name.image" > "/tmp/$name.gadget" 2>&1 &
    gadget=$!
    wait_for_hidraw 200 || say "--- no hidraw node appeared within 20 s"
    udevadm settle --timeout=30
  fi
  if drives_dialog "$steps"; then
    WINEDEBUG=${program_debug:--all} wine "$program" > "/tmp/$name.program" 2>&1 &
    program_pid=$!
  else
    # The console flasher's cases: a user's session, whose wine services run
    # before, between and after the flasher's runs, as Windows' do. wine's
    # command prompt holds it, reading a FIFO whose writer (a sleep) the case
    # ends at its end; wine's services start with it and log into its output.
    rm -f /tmp/session
    mkfifo /tmp/session
    WINEDEBUG=${program_debug:--all} wine cmd < /tmp/session > "/tmp/$name.program" 2>&1 &
    program_pid=$!
    sleep 100000 > /tmp/session &
    holder=$!
  fi
  for step in $steps; do
    run_step "$name" "$step"
  done
  if [ -n "$holder" ]; then
    kill "$holder"
    wait "$holder" 2> /dev/null
    for _ in $(seq 300); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  if kill -0 "$program_pid" 2>/dev/null; then
    say "--- program still running: killed"
    kill -KILL "$program_pid"
    wait "$program_pid"
  fi
  if [ -n "$gadget" ]; then
    kill -TERM "$gadget"
    wait "$gadget"
    say "--- gadget exit $?"
    cat "/tmp/$name.gadget" > $out
  fi
  # Each case on a wine of its own, as a user's session: its services end
  # with its last program. Across cases winebus may miss the removal of the
  # last case's mouse while its services shut down, keep the node open, and
  # take the next mouse on the same USB port for a duplicate of the gone one.
  if timeout 60 wineserver -w; then say "--- wine ended"; else say "--- wine did not end within 60 s"; fi
  say "figure: wine bed case $name took $(since "$start") s in the guest"
  say "--- program output"
  tr -d '\r' < "/tmp/$name.program" > $out
  say "--- dmesg"
  dmesg > $out
  say "=== end $name"
}

# The programs never read the case list: their input is /dev/null.
while read -r name scenario steps; do
  case $name in '' | '#'*) continue ;; esac
  run_case "$name" "$scenario" "$steps" < /dev/null
done < /run/bed/cases/cases.txt

# The files, as a tar on the second disk.
tar -cf /dev/vdb -C $files . && say "--- files written"
say "=== bed done"
finish
