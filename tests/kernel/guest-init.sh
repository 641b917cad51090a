#!/bin/sh
# /init of the test bed's guest. Loads the USB gadget and HID modules, then
# runs every case of /cases/cases.txt: the gadget mouse presents the case's
# scenario, the case's programs run against it through the real hidraw nodes.
# Results go to the second serial port (the first carries the kernel's
# console), between markers the host splits on:
#   === case NAME / --- run N: PROGRAM / --- exit STATUS / --- gadget /
#   --- image SHA256 / --- dmesg / === end NAME, and === bed done at the end.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
out=/dev/ttyS1
say() { echo "$*" > $out; }

for module in $(cat /modules/order); do
  insmod /modules/$module.ko || say "insmod $module failed"
done
mount -t configfs configfs /sys/kernel/config

say "=== bed start $(uname -r)"
say "--- flash version"
quelvar-flash --version > $out 2>&1

# Waits up to $1 tenths of a second until a hidraw node appears.
wait_for_hidraw() {
  i=0
  while [ $i -lt $1 ]; do
    for node in /sys/class/hidraw/hidraw*; do [ -e "$node" ] && return 0; done
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

grep -v '^#' /cases/cases.txt | while read -r name scenario programs; do
  [ -n "$name" ] || continue
  say "=== case $name"
  dmesg -c > /dev/null
  quelvar-gadget-mouse "/cases/$scenario" --image "/tmp/$name.image" > "/tmp/$name.gadget" 2>&1 &
  gadget=$!
  wait_for_hidraw 200 || say "--- no hidraw node appeared within 20 s"
  n=0
  for program in $(echo "$programs" | tr ',' ' '); do
    n=$((n + 1))
    case $program in
      flash) command="quelvar-flash --trace" ;;
      probe-update) command="quelvar-bed-probe update" ;;
      probe-rtt) command="quelvar-bed-probe roundtrip 200" ;;
      *) command="false unknown-program-$program" ;;
    esac
    say "--- run $n: $command"
    start=$(cut -d' ' -f1 /proc/uptime)
    $command > "/tmp/$name.run" 2>&1
    status=$?
    end=$(cut -d' ' -f1 /proc/uptime)
    cat "/tmp/$name.run" > $out
    say "--- exit $status after $start..$end s of uptime"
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
  say "--- dmesg"
  dmesg > $out
  say "=== end $name"
done
say "=== bed done"
sync
poweroff -f
