#!/bin/sh
# /init of the wine test bed's first stage: loads the modules the guest needs,
# mounts the Debian root file system from the first virtio disk, puts this
# run's files into its /run/bed and hands over to the second stage
# (guest-run.sh) with the mode the kernel's command line names
# (quelvar.mode=prepare or quelvar.mode=cases).
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
say() { echo "first stage: $*" > /dev/ttyS1; }

while read -r module parameters; do
  # crc32c-intel needs SSE4.2, which the emulated CPU may lack: crc32c_generic serves.
  insmod /modules/$module.ko $parameters 2>/dev/null || echo "insmod $module failed"
done < /modules/order
mode=$(sed -n 's/.*quelvar\.mode=\([a-z]*\).*/\1/p' /proc/cmdline)

i=0
while [ ! -b /dev/vda ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if ! mount -t ext4 /dev/vda /newroot; then
  say "cannot mount the root file system"
  poweroff -f
fi
mount -t tmpfs -o mode=755 tmpfs /newroot/run
cp -a /bed /newroot/run/bed
for fs in proc sys dev; do mount -o move /$fs /newroot/$fs; done
exec switch_root /newroot /run/bed/guest-run.sh "$mode"
