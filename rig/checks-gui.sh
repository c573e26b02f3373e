# The checks of the window program, sourced by the rig's /init (rig/vm-init.sh) once the
# gadgets are attached: sda is the plain disk, sdb the USB enclosure, sdc the SATA-style one.
# Every wait has a deadline; snapshots come from SIGUSR1, which makes caspira write its
# --dump file.

# Whether PID has taken SIGUSR1 over (caught or ignored): before that, the signal's default
# action would end it.
usr1_handled() {
  masks=$(sed -n 's/^Sig\(Ign\|Cgt\):[[:space:]]*//p' /proc/$1/status 2>/dev/null)
  for mask in $masks; do [ $((0x$mask & 0x200)) -ne 0 ] && return 0; done
  return 1
}
# snapshot PID DUMP COPY: asks the program for a dump and copies it when written.
snapshot() {
  usr1_handled "$1" || return 1
  rm -f "$2"
  kill -USR1 "$1" 2>/dev/null || return 1
  wait_for 30 test -s "$2" || return 1
  cp "$2" "$3"
}
# The text of a main-window control in a dump.
control_text() {
  grep -m1 -A1 "\"name\": \"$2\"" "$1" | sed -n 's/^ *"text": "\(.*\)",*$/\1/p'
}
control_enabled() {
  grep -m1 -B2 "\"name\": \"$2\"" "$1" | grep -q '"enabled": true'
}
# waits up to $2 seconds until two dumps of PID $1 a status period apart are the same
# (apart from clock times: "Time Elapsed", "Drive removed at"): what the window shows has settled.
wait_settled() {
  pid=$1 deadline=$(awk -v a="$(cut -d' ' -f1 /proc/uptime)" -v b="$2" 'BEGIN { print a + b }')
  dump=$3 copy=$4
  snapshot "$pid" "$dump" /tmp/settle-a.json || return 1
  while awk -v a="$(cut -d' ' -f1 /proc/uptime)" -v b="$deadline" 'BEGIN { exit !(a < b) }'; do
    sleep 1.5
    snapshot "$pid" "$dump" /tmp/settle-b.json || return 1
    if diff /tmp/settle-a.json /tmp/settle-b.json | grep '^[-+] ' | grep -qv '[0-9][0-9]:[0-9][0-9]:[0-9][0-9]'; then
      mv /tmp/settle-b.json /tmp/settle-a.json
    else
      cp /tmp/settle-b.json "$copy"
      return 0
    fi
  done
  return 1
}
# waits up to $2 seconds until the dump of PID $1 makes "$3 DUMP" true.
wait_dump() {
  pid=$1 deadline=$(awk -v a="$(cut -d' ' -f1 /proc/uptime)" -v b="$2" 'BEGIN { print a + b }') test=$3
  dump=$4 copy=$5
  while awk -v a="$(cut -d' ' -f1 /proc/uptime)" -v b="$deadline" 'BEGIN { exit !(a < b) }'; do
    if snapshot "$pid" "$dump" "$copy" && $test "$copy"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}

started_two() {  # both enclosures shown, the USB one first, Start pressed
  [ "$(control_text "$1" StaticText1)" = "1/2 Device1[sdb1]" ] && ! control_enabled "$1" Button10
}
one_left() { [ "$(control_text "$1" StaticText1)" = "1/1 Device1[sdc1]" ]; }
two_again() { [ "$(control_text "$1" StaticText1)" = "1/2 Device1[sdb1]" ]; }
page_two() {  # the SATA-style enclosure's tab chosen, Start pressed
  grep -q '"activePage": 1,' "$1" && grep -q '"title": "Caspira .* - TALVEN TR-2S MIRROR \[sdc1\]"' "$1" &&
    ! control_enabled "$1" Button10
}
rights_shown() { grep -q 'cannot open the disks' "$1"; }

# The program as root: identification, live status, unplug and plug.
caspira --start --run-for 600 --dump /tmp/live.json --log-dir $R/log-live > $R/caspira.out 2>&1 &
CASPIRA=$!
T=$(cut -d' ' -f1 /proc/uptime)
wait_dump $CASPIRA 60 started_two /tmp/live.json $R/first.json
ok=$?
[ $ok -eq 0 ] || { sed 's/^/RIG   caspira: /' $R/caspira.out | tail -20; }
check two-enclosures $ok "label \"$(control_text $R/first.json StaticText1)\" after $(elapsed "$T") s; tabs: $(grep -c '"tabVisible": true' $R/first.json) visible"
# Live status, once settled: the snapshot that is compared with caspira-sim's.
wait_settled $CASPIRA 30 /tmp/live.json $R/start.json
check live-status "$(grep -q '"text": "Normal"' $R/start.json; echo $?)" \
  "RAID panel of Device1: $(control_text $R/start.json Label17), $(control_text $R/start.json Label18)"
check plain-disk-ignored "$(test -s $R/start.json && ! grep -q 'sda' $R/start.json; echo $?)" "sda appears nowhere in the window"

echo "" > /sys/kernel/config/usb_gadget/g1/UDC
T=$(cut -d' ' -f1 /proc/uptime)
wait_dump $CASPIRA 15 one_left /tmp/live.json $R/unplugged-first.json
check unplug-noticed $? "after $(elapsed "$T") s the label reads \"$(control_text $R/unplugged-first.json StaticText1)\""
wait_settled $CASPIRA 30 /tmp/live.json $R/unplugged.json

attach 1
T=$(cut -d' ' -f1 /proc/uptime)
wait_dump $CASPIRA 15 two_again /tmp/live.json $R/replugged.json
check plug-noticed $? "disk back as $(ls /sys/block | grep '^sd' | tr '\n' ' ')after $(elapsed "$T") s the label reads \"$(control_text $R/replugged.json StaticText1)\""
kill $CASPIRA
wait $CASPIRA

# The second enclosure's panel, as a user choosing its tab sees it.
caspira --start --page 2 --run-for 600 --dump /tmp/page2.json --log-dir $R/log-page2 > $R/caspira-page2.out 2>&1 &
CASPIRA=$!
wait_dump $CASPIRA 60 page_two /tmp/page2.json $R/page2-first.json &&
  wait_settled $CASPIRA 30 /tmp/page2.json $R/page2.json
check live-status-device2 "$(page_two $R/page2.json && grep -q '"text": "Normal"' $R/page2.json; echo $?)" \
  "RAID panel of Device2: $(control_text $R/page2.json Label17), $(control_text $R/page2.json Label18), $(control_text $R/page2.json StaticText5)"
kill $CASPIRA
wait $CASPIRA

# Without rights to the disk nodes: the program starts and says what it needs.
ls -l /dev/sg* > $R/sg-nodes.txt
mkdir -p /tmp/runtime-tester /tmp/tester-log
chown tester:tester /tmp/runtime-tester /tmp/tester-log
chmod 700 /tmp/runtime-tester
su -s /bin/sh tester -c "XDG_RUNTIME_DIR=/tmp/runtime-tester HOME=/home/tester QT_QPA_PLATFORM=offscreen \
  exec caspira --run-for 600 --dump /tmp/tester-log/user.json --log-dir /tmp/tester-log" > $R/caspira-user.out 2>&1 &
CASPIRA=$!
wait_dump $CASPIRA 60 rights_shown /tmp/tester-log/user.json $R/user.json
check rights-text $? "$(grep -o 'Caspira cannot open the disks[^.]*' $R/user.json | head -1)"
kill $CASPIRA
wait $CASPIRA

# The command-line program's checks (list, status, upgrade, the rights it is granted), on the
# same drives once the window has let go of them.
cli_checks() {
  if [ -x /rig/checks-cli.sh ]; then . /rig/checks-cli.sh; fi
}
cli_checks
