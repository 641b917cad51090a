#!/bin/sh
# /init of the test bed's guest. Loads the USB gadget and HID modules, then
# runs the cases of /cases/cases.txt (its share of them, beside other guests:
# quelvar.lane below): the gadget mouse presents the case's scenario, the
# case's programs run against it through the real hidraw nodes.
# Results go to the second serial port (the first carries the kernel's
# console), between markers the host splits on:
#   === case NAME / --- run N: PROGRAM / --- exit STATUS / --- gadget exit
#   STATUS / --- image SHA256 / --- image of mouse N SHA256 / --- dmesg /
#   === end NAME, and === bed done at the end. A run's field recording
#   (flash-record) follows its exit line: --- recording FILE, the file's lines,
#   --- recording FILE ends (run-bed.sh takes it out of the report).
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
out=/dev/ttyS1
say() { echo "$*" > $out; }

while read -r module parameters; do
  insmod /modules/$module.ko $parameters || say "insmod $module failed"
done < /modules/order
mount -t configfs configfs /sys/kernel/config

say "=== bed start $(uname -r)"
say "--- flash version"
quelvar-flash --version > $out 2>&1

# Whether process $1 still runs (an ended child the shell has not waited for
# is a zombie).
running() {
  [ -e /proc/$1/status ] && ! grep -q 'zombie' /proc/$1/status 2>/dev/null
}

# Waits up to $1 tenths of a second until the gadget has put its devices on
# the bus (its "ready" line) and the host side of every controller bound to a
# gadget driver (a configfs gadget's name or g_ffs in its "function") shows a
# hidraw node (dummy_udc.N's host is dummy_hcd.N); gives up at once when the
# gadget has ended.
wait_for_gadget() {
  i=0
  while [ $i -lt $1 ]; do
    running $gadget || return 1
    if grep -q '  ready: ' "$2"; then
      missing=0
      for udc in /sys/class/udc/*; do
        [ -n "$(cat "$udc/function" 2>/dev/null)" ] || continue
        ls -d /sys/devices/platform/dummy_hcd.${udc##*.}/usb*/*/*/*/hidraw > /dev/null 2>&1 || missing=1
      done
      [ $missing -eq 0 ] && return 0
    fi
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

# With quelvar.lane=I/N on the kernel's command line this guest is one of N
# booted at once, and runs every N-th case from the I-th (from 0).
lane=0 lanes=1
for word in $(cat /proc/cmdline); do
  case $word in
    quelvar.lane=*/*) lane=${word#quelvar.lane=}; lanes=${lane#*/}; lane=${lane%/*} ;;
  esac
done
say "--- lane $lane of $lanes"

# g_ffs, carried and not loaded: the gadget loads it for a mouse at a version
# that is not binary-coded decimal.
g_ffs=
[ -e /modules/g_ffs.ko ] && g_ffs="--g-ffs /modules/g_ffs.ko"

index=-1
grep -v '^#' /cases/cases.txt | while read -r name scenario programs gadget_options; do
  [ -n "$name" ] || continue
  index=$((index + 1))
  [ $((index % lanes)) -eq "$lane" ] || continue
  say "=== case $name"
  dmesg -c > /dev/null
  # shellcheck disable=SC2086 # the gadget's options, one word each
  quelvar-gadget-mouse "/cases/$scenario" --image "/tmp/$name.image" $g_ffs $gadget_options > "/tmp/$name.gadget" 2>&1 &
  gadget=$!
  if ! wait_for_gadget 200 "/tmp/$name.gadget"; then
    if running $gadget; then
      say "--- no hidraw node appeared within 20 s"
    else
      say "--- the gadget ended before its devices were on the bus"
    fi
  fi
  n=0
  count=$(echo "$programs" | tr ',' '\n' | grep -c .)
  for program in $(echo "$programs" | tr ',' ' '); do
    n=$((n + 1))
    # A recorded run's file: NAME.jsonl, NAME-N.jsonl when the case runs
    # several programs.
    record=
    case $program in
      -) continue ;;
      flash) command="quelvar-flash --trace" ;;
      flash-record)
        record=$name.jsonl
        [ "$count" -eq 1 ] || record=$name-$n.jsonl
        command="quelvar-flash --trace --record /tmp/$record"
        ;;
      flash-device:*) command="quelvar-flash --trace --device ${program#flash-device:}" ;;
      flash-all) command="quelvar-flash --all" ;;
      list) command="quelvar-flash --list" ;;
      attempt) command="quelvar-bed-probe attempt" ;;
      probe-update) command="quelvar-bed-probe update" ;;
      probe-rtt) command="quelvar-bed-probe roundtrips 200" ;;
      *) command="false unknown-program-$program" ;;
    esac
    say "--- run $n: $command"
    start=$(cut -d' ' -f1 /proc/uptime)
    $command > "/tmp/$name.run" 2>&1
    status=$?
    end=$(cut -d' ' -f1 /proc/uptime)
    cat "/tmp/$name.run" > $out
    say "--- exit $status after $start..$end s of uptime"
    # Its lines end in a line feed, but a run cut short may leave a part of
    # one: the closing marker goes on a line of its own.
    if [ -n "$record" ] && [ -e "/tmp/$record" ]; then
      say "--- recording $record"
      cat "/tmp/$record" > $out
      [ -z "$(tail -c 1 "/tmp/$record")" ] || say ""
      say "--- recording $record ends"
    fi
  done
  kill -TERM $gadget
  wait $gadget
  say "--- gadget exit $?"
  cat "/tmp/$name.gadget" > $out
  if [ -s "/tmp/$name.image" ]; then
    say "--- image $(sha256sum "/tmp/$name.image" | cut -d' ' -f1)"
  else
    say "--- image none"
  fi
  # The images the scenario's other mice received (mouse N: name.image.N).
  for image in /tmp/$name.image.*; do
    [ -e "$image" ] || continue
    if [ -s "$image" ]; then
      say "--- image of mouse ${image##*.} $(sha256sum "$image" | cut -d' ' -f1)"
    else
      say "--- image of mouse ${image##*.} none"
    fi
  done
  say "--- dmesg"
  dmesg > $out
  say "=== end $name"
done
say "=== bed done"
sync
poweroff -f
