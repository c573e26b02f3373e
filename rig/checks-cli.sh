# The checks of caspira-cli, sourced by the rig's /init through cli_checks in
# /rig/checks-gui.sh, once the window program has let go of the drives: sda is the plain
# disk, sdb the USB enclosure, sdc the SATA-style one. The host compares list and status with
# caspira-cli --scenario over the same scenario (rig/compare_cli.py).

# The generic node of a disk, as the kernel has it now ("sg1").
sg_of() { ls /sys/block/$1/device/scsi_generic 2>/dev/null; }
# caspira-cli as the unprivileged user of the rights check.
as_tester() {
  su -s /bin/sh tester -c "XDG_RUNTIME_DIR=/tmp/runtime-tester HOME=/home/tester exec caspira-cli $*"
}

# list and status, as root: both enclosures with their generic nodes, the plain disk skipped.
# Both exit 32: done (0), and the health bit of the bad sectors sdc's controller has found.
caspira-cli list > $R/cli-list.txt 2>&1
list_status=$?
caspira-cli list --json > $R/cli-list.json 2> $R/cli-list-json.err
caspira-cli status > $R/cli-status.txt 2>&1
status_status=$?
caspira-cli status --json > $R/cli-status.json 2> $R/cli-status-json.err
SG_SDB=$(sg_of sdb) SG_SDC=$(sg_of sdc)
check cli-list "$([ $list_status -eq 32 ] && grep -q "^sdb (/dev/$SG_SDB)  TALVEN TR-2U MIRROR" $R/cli-list.txt &&
  grep -q "^sdc (/dev/$SG_SDC)  TALVEN TR-2S MIRROR" $R/cli-list.txt &&
  grep -q '^sda: skipped, not an enclosure$' $R/cli-list.txt &&
  grep -q "\"generic_node\": \"/dev/$SG_SDB\"" $R/cli-list.json; echo $?)" \
  "exit $list_status; $(grep -c '^sd[a-z] (' $R/cli-list.txt) enclosures ($SG_SDB, $SG_SDC), $(grep '^sda' $R/cli-list.txt)"
check cli-status "$([ $status_status -eq 32 ] && [ "$(grep -c '^  State:      Normal$' $R/cli-status.txt)" -eq 2 ]; echo $?)" \
  "exit $status_status; states: $(grep '^  State:' $R/cli-status.txt | sed 's/.*: *//' | tr '\n' ' ')"
sed 's/^/RIG   /' $R/cli-list.txt

# A firmware upgrade over the real kernel path; then the device writes its simulated flash
# out (SIGUSR1, --flash-out) and it must equal the image, byte for byte.
flash_of() {  # flash_of DRIVE COPY: the drive's flash as its device holds it now
  rm -f /tmp/flash$1.bin
  kill -USR1 "$(eval echo \$DEVICE_PID$1)" && wait_for 100 test -s /tmp/flash$1.bin && mv /tmp/flash$1.bin "$2"
}
upgrade_check() {  # upgrade_check NAME DISK DRIVE STATUS-PATTERN [OPTION] [meanwhile]
  flash_of $3 /tmp/flash-before.bin
  T=$(cut -d' ' -f1 /proc/uptime)
  caspira-cli --state-dir /tmp/caspira-state upgrade $2 /rig/image.bin --yes $5 \
    > $R/cli-upgrade-$2.jsonl 2> $R/cli-upgrade-$2.err &
  upgrade_pid=$!
  if [ -n "$6" ]; then
    # Once the upgrade has the enclosure (its progress began), a second caspira-cli must keep
    # off it: the lock on the generic node, over the real kernel.
    wait_for 300 grep -q '"event":"progress"' $R/cli-upgrade-$2.jsonl
    caspira-cli status $2 > $R/cli-status-during-upgrade.txt 2>&1
    during_status=$?
    kill -0 $upgrade_pid 2> /dev/null
    still_running=$?
    check cli-upgrade-keeps-others-off "$([ $during_status -eq 5 ] && [ $still_running -eq 0 ] &&
      grep -q "^caspira-cli: $2: Another Caspira program is working on this device" $R/cli-status-during-upgrade.txt; echo $?)" \
      "status during the upgrade: exit $during_status, $(head -1 $R/cli-status-during-upgrade.txt)"
  fi
  wait $upgrade_pid
  upgrade_status=$?
  seconds=$(elapsed "$T")
  flash_of $3 /tmp/flash-after.bin
  statuses=$(grep -o '"status":"[^"]*"' $R/cli-upgrade-$2.jsonl | sed 's/"status":"//; s/"$//' | tr '\n' ';')
  result=$(tail -1 $R/cli-upgrade-$2.jsonl)
  # The copy kept before writing is the flash as it was, byte for byte.
  backup=$(echo "$result" | sed -n 's/.*"backup":"\([^"]*\)".*/\1/p')
  # Both snapshots must exist: a missing "before" would make "it differed before" true.
  check $1 "$([ $upgrade_status -eq 0 ] && [ -s /tmp/flash-before.bin ] && [ -s /tmp/flash-after.bin ] &&
    ! cmp -s /tmp/flash-before.bin /rig/image.bin && cmp /tmp/flash-after.bin /rig/image.bin > /dev/null &&
    case "$statuses" in $4) true ;; *) false ;; esac && echo "$result" | grep -q '"result":"done"' &&
    [ -n "$backup" ] && cmp -s "$backup" /tmp/flash-before.bin; echo $?)" \
    "exit $upgrade_status after $seconds s; $statuses flash of $(wc -c < /tmp/flash-after.bin) bytes $(cmp -s /tmp/flash-after.bin /rig/image.bin && echo equals || echo DIFFERS FROM) the image; the copy kept before $(cmp -s "$backup" /tmp/flash-before.bin && echo equals || echo DIFFERS FROM) the flash before"
  rm -f /tmp/flash-before.bin /tmp/flash-after.bin
}
# Over USB the default: only the sectors that differ (here nearly all: the image is another
# firmware's). Over SATA the window's procedure, whole flash.
upgrade_check cli-upgrade-usb sdb 1 "Flash read;* of 128 sectors written;SPI Verify OK;" "" meanwhile
upgrade_check cli-upgrade-sata sdc 2 "Flash read;SPI Erase OK;SPI Program OK;SPI Verify OK;" --full

# Rights: the real udev daemon applies the rule grant-access writes. The "uaccess" tag gives
# the active user of seat0 an access entry on the node; /run/systemd/seats/seat0 says who that
# is, as logind would write it (logind itself does not run here).
mkdir -p /run && mount -t tmpfs run /run
mkdir -p /run/systemd/seats
printf 'IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=c1\nACTIVE_UID=1000\nSESSIONS=c1\nUIDS=1000\n' \
  > /run/systemd/seats/seat0
/lib/systemd/systemd-udevd --daemon 2> $R/udevd.err
wait_for 100 test -S /run/udev/control || say "note: systemd-udevd did not start: $(cat $R/udevd.err)"
# What the user may open: read and write, as SG_IO needs.
user_opens() { su -s /bin/sh tester -c "exec 3<> /dev/$1" 2> /dev/null; }
# The disks the user may open; "?sdX" for a disk without a generic node, which proves nothing.
access_of() {
  for disk in sda sdb sdc; do
    node=$(sg_of $disk)
    if [ -z "$node" ]; then printf "?%s " "$disk"; elif user_opens "$node"; then printf "%s " "$disk"; fi
  done
}

as_tester list > $R/cli-user-before.txt 2>&1
before_status=$?
check cli-user-no-access "$([ $before_status -eq 3 ] && [ -z "$(access_of)" ] && grep -q '^sdb: skipped, no access' $R/cli-user-before.txt &&
  grep -q '^sdc: skipped, no access' $R/cli-user-before.txt && ! grep -q '^sd[a-z] (' $R/cli-user-before.txt; echo $?)" \
  "exit $before_status; $(grep -c 'skipped, no access' $R/cli-user-before.txt) skipped for lack of access"

caspira-cli grant-access sdb > $R/cli-grant.txt 2>&1
grant_status=$?
RULE=$(ls /etc/udev/rules.d/70-caspira-* 2> /dev/null)
cp $RULE $R/ 2> /dev/null
G1=/sys/kernel/config/usb_gadget/g1
wanted="ATTRS{idVendor}==\"$(sed 's/^0x//' $G1/idVendor)\", ATTRS{idProduct}==\"$(sed 's/^0x//' $G1/idProduct)\", ATTRS{serial}==\"$(cat $G1/strings/0x409/serialnumber)\""
# The disk's own model as the kernel shows it (udev ignores its trailing blanks).
model="ATTRS{model}==\"$(sed 's/ *$//' /sys/block/sdb/device/model)\""
check cli-grant-rule "$([ $grant_status -eq 0 ] && [ "$(echo $RULE | wc -w)" -eq 1 ] && grep -qF "$wanted" $RULE &&
  grep -qF "$model" $RULE; echo $?)" \
  "exit $grant_status; $(basename "$RULE") matches $wanted and $model"
as_tester list > $R/cli-user-granted.txt 2>&1
granted_status=$?
# The access must come from the ACL alone: the node is neither the user's nor its group's.
not_users() { ls -ln "/dev/$(sg_of "$1")" | awk '{ exit ($3 == 1000 || $4 == 1000) }'; }
check cli-user-granted "$([ "$(access_of)" = "sdb " ] && not_users sdb && grep -q "^sdb (/dev/$(sg_of sdb))" $R/cli-user-granted.txt &&
  grep -q '^sdc: skipped, no access' $R/cli-user-granted.txt && grep -q '^sda: skipped' $R/cli-user-granted.txt; echo $?)" \
  "exit $granted_status; the user may open: $(access_of); node $(ls -l "/dev/$(sg_of sdb)" | awk '{ print $1, $3, $4 }'), not the user's"
sed 's/^/RIG   /' $R/cli-user-granted.txt

udevadm info --name="/dev/$(sg_of sdb)" > $R/udev-sg-granted.txt 2>&1
caspira-cli revoke-access sdb > $R/cli-revoke.txt 2>&1
revoke_status=$?
as_tester list > $R/cli-user-revoked.txt 2>&1
revoked_access=$(access_of)
# Whatever processes the node later (a package's udevadm trigger) must not give it back: udev
# 252 remembers tags a device once had unless it saw the device go.
udevadm trigger --action=change --name-match="/dev/$(sg_of sdb)" && udevadm settle --timeout=30
check cli-user-revoked "$([ $revoke_status -eq 0 ] && [ -z "$revoked_access" ] && [ -z "$(access_of)" ] &&
  ! ls /etc/udev/rules.d/70-caspira-* > /dev/null 2>&1 && sh -c "exec 3<> /dev/$(sg_of sdb)" &&
  grep -q '^sdb: skipped, no access' $R/cli-user-revoked.txt; echo $?)" \
  "exit $revoke_status; the user may open: ${revoked_access:-nothing}, after another change event: $(access_of)"
udevadm info --name="/dev/$(sg_of sdb)" > $R/udev-sg-revoked.txt 2>&1
udevadm control --exit 2>> $R/udevd.err
