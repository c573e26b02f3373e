#!/bin/sh
# /init of the rig's virtual machine (scripts/vm-test.sh builds the initramfs around it).
#
# Plays the drives of /rig/vm.scn as USB mass-storage gadgets on dummy_hcd (one port each,
# attached in drive order so that the kernel names them sda, sdb, ... in that order), runs
# the checks and prints one "RIG CHECK <name>: PASS|FAIL <details>" line each. The files the
# host compares (window dumps, logs) go out as a base64 tar on the second serial port.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export HOME=/root LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp/runtime-root
R=/tmp/results
SCENARIO=/rig/vm.scn
DRIVES="0 1 2"
ENCLOSURES="1 2"

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mkdir -p $R /tmp/runtime-root /ffs && chmod 700 /tmp/runtime-root

T0=$(cut -d' ' -f1 /proc/uptime)
say() { echo "RIG $*"; }
elapsed() { awk -v a="$1" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { printf "%.1f", b - a }'; }
check() {  # check NAME RESULT(0 = pass) DETAILS
  if [ "$2" -eq 0 ]; then say "CHECK $1: PASS $3"; else say "CHECK $1: FAIL $3"; FAILED=1; fi
}
FAILED=0

# Waits up to $1 tenths of a second for the command in the rest of the arguments to succeed.
wait_for() {
  n=$1; shift
  while [ "$n" -gt 0 ]; do
    "$@" && return 0
    sleep 0.1
    n=$((n - 1))
  done
  return 1
}

finish() {
  say "VM seconds $(elapsed 0)"
  dmesg > $R/dmesg.txt
  (cd /tmp && tar cf - results | base64) > /dev/ttyS1
  echo "RIG-DATA-END" > /dev/ttyS1
  say "DONE failed=$FAILED"
  sync
  poweroff -f
}

for module in $(cat /rig/modules.txt); do
  params=
  case "$module" in */dummy_hcd.ko) params="num=$(echo $DRIVES | wc -w)" ;; esac
  insmod "$module" $params 2>/dev/null || say "note: $(basename "$module") did not load"
done
mount -t configfs none /sys/kernel/config
echo 0 > /sys/module/usb_storage/parameters/delay_use

# One gadget per drive, each on its own port of dummy_hcd.
UDCS=$(ls /sys/class/udc | sort)
attach() {  # attach DRIVE: bind its gadget to its port and wait for its disk
  before=$(ls /sys/block | grep -c '^sd')
  echo "$(echo "$UDCS" | sed -n "$(($1 + 1))p")" > /sys/kernel/config/usb_gadget/g$1/UDC
  wait_for 150 sh -c "[ \$(ls /sys/block | grep -c '^sd') -gt $before ]"
}
for d in $DRIVES; do
  G=/sys/kernel/config/usb_gadget/g$d
  mkdir -p $G/strings/0x409 $G/configs/c.1/strings/0x409 $G/functions/ffs.d$d
  echo 0x1d6b > $G/idVendor
  echo 0x0104 > $G/idProduct
  echo "RIG$d" > $G/strings/0x409/serialnumber
  echo "Caspira" > $G/strings/0x409/manufacturer
  echo "Rig drive $d" > $G/strings/0x409/product
  echo "mass storage" > $G/configs/c.1/strings/0x409/configuration
  ln -s $G/functions/ffs.d$d $G/configs/c.1/
  mkdir -p /ffs/d$d
  mount -t functionfs d$d /ffs/d$d
  caspira-usb-device --scenario $SCENARIO --drive $d --ffs /ffs/d$d --flash-out /tmp/flash$d.bin --verbose \
    2> $R/device$d.log &
  eval DEVICE_PID$d=$!
  wait_for 100 test -e /ffs/d$d/ep2 || say "note: device $d did not start"
  attach $d || say "note: drive $d got no disk"
done
# The partitions show up a moment after their disk.
wait_for 100 sh -c "[ \$(ls /sys/block/sd*/ | grep -c '^sd[a-z]*[0-9]') -ge 3 ]"
DISKS=$(ls /sys/block | grep '^sd' | sort | tr '\n' ' ')
VOLUMES=$(ls /sys/block/sd*/ | grep '^sd[a-z]*[0-9]' | sort | tr '\n' ' ')
check disks-attached "$([ "$DISKS" = "sda sdb sdc " ] && [ "$VOLUMES" = "sda1 sdb1 sdc1 " ]; echo $?)" \
  "disks: $DISKS; volumes: $VOLUMES ($(elapsed "$T0") s after init)"

# The write interlock over the real kernel.
caspira-kernel-probe --enclosure 1 --enclosure 2 --plain 0 --ata 2 > $R/kernel-probe.txt 2>&1
check kernel-probe $? "$(grep -c PASS $R/kernel-probe.txt) checks passed, $(grep -c FAIL $R/kernel-probe.txt) failed"
sed 's/^/RIG   /' $R/kernel-probe.txt

if [ -x /rig/checks-gui.sh ]; then . /rig/checks-gui.sh; fi
finish
