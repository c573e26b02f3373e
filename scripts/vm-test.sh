#!/usr/bin/env bash
# The real-kernel rig: runs the real `caspira` program, Linux backend and all, in a QEMU
# virtual machine against USB mass-storage devices that the kernel sees as ordinary disks,
# each played by caspira-usb-device over a drive of rig/vm.scn (docs/real-kernel-rig.md).
#
#   scripts/vm-test.sh                 # builds in `build` (scripts/setup.sh) when needed
#   BUILD_DIR=build-x scripts/vm-test.sh
#   VM_KEEP=1 scripts/vm-test.sh       # keep the work directory (dumps, logs, console)
#   VM_TIMEOUT=240                     # seconds the machine may run (default 240)
#
# Installs what it needs (Debian packages), builds the initramfs (busybox, the kernel's own
# modules, the programs with their libraries, Qt's offscreen plugin and fonts), boots it under
# TCG with a timeout, prints each check's result and the machine's wall time, compares the
# window dump with caspira-sim's for the same scenario, and exits 0 only when all pass.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
VM_TIMEOUT=${VM_TIMEOUT:-240}
START=$SECONDS

scripts/setup.sh --packages-only qemu-system-x86 linux-image-amd64 busybox-static cpio kmod

# The programs. A tree that exists is reused; otherwise setup.sh makes it.
[ -f "$BUILD_DIR/build.ninja" ] || BUILD_DIR=$BUILD_DIR scripts/setup.sh
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Builds on a shared machine take turns on one lock, as scripts/fuzz.sh does.
LOCK=${CASPIRA_BUILD_LOCK:-/tmp/caspira-build.lock}
flock "$LOCK" cmake --build "$BUILD_DIR" --target caspira caspira-sim caspira-cli caspira-usb-device \
  caspira-kernel-probe

# The Debian kernel and its modules (the machine's own kernel may be another).
KVER=$(ls /lib/modules | sort -V | tail -1)
KERNEL=/boot/vmlinuz-$KVER
[ -r "$KERNEL" ] || { echo "vm-test: no kernel $KERNEL for the modules of $KVER"; exit 1; }

WORK=$(mktemp -d /tmp/caspira-vm.XXXXXX)
cleanup() { [ -n "${VM_KEEP:-}" ] && echo "vm-test: kept $WORK" || rm -rf "$WORK"; }
trap cleanup EXIT
IMG=$WORK/root
mkdir -p "$IMG"/{bin,sbin,etc,proc,sys,dev,tmp,root,rig,home/tester}

# Busybox; /init links the rest of its applets.
cp /bin/busybox "$IMG/bin/busybox"
ln -s busybox "$IMG/bin/sh"

# Modules with their dependencies, in load order, each once.
: > "$IMG/rig/modules.txt"
for module in sg sd_mod dummy_hcd libcomposite usb_f_fs usb-storage; do
  modprobe -S "$KVER" --show-depends "$module" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r ko; do
  mkdir -p "$IMG$(dirname "$ko")"
  case "$ko" in
    *.xz) xz -dc "$ko" > "$IMG${ko%.xz}"; ko=${ko%.xz} ;;
    *.zst) zstd -qdc "$ko" > "$IMG${ko%.zst}"; ko=${ko%.zst} ;;
    *) cp "$ko" "$IMG$ko" ;;
  esac
  echo "$ko" >> "$IMG/rig/modules.txt"
done

# A file and the libraries it loads, at their own paths.
copy_with_libs() {
  local file
  for file in "$@"; do
    cp -L --parents "$file" "$IMG"
    ldd "$file" | awk '/=> \// { print $3 } /^\t\// { print $1 }' | while read -r lib; do
      [ -e "$IMG$lib" ] || cp -L --parents "$lib" "$IMG"
    done
  done
}
for program in gui/caspira cli/caspira-cli rig/caspira-usb-device rig/caspira-kernel-probe; do
  cp "$BUILD_DIR/$program" "$IMG/bin/"
  copy_with_libs "$BUILD_DIR/$program"
done
QT_PLUGINS=$(dirname "$(find /usr/lib -path '*qt6/plugins/platforms/libqoffscreen.so' | head -1)")
copy_with_libs "$QT_PLUGINS/libqoffscreen.so"
# Fonts as the host has them, so texts measure the same as under caspira-sim.
cp -rL --parents /etc/fonts "$IMG"
for dir in /usr/share/fonts/truetype/liberation /usr/share/fonts/truetype/dejavu; do
  [ -d "$dir" ] && cp -rL --parents "$dir" "$IMG"
done
# The real udev daemon for the rights checks: udevadm (systemd-udevd is udevadm under another
# name) with its libraries, and the rules that put the "uaccess" tag to work. Nothing else of
# systemd runs; /run/systemd/seats/seat0 stands in for logind (rig/checks-cli.sh).
copy_with_libs /usr/bin/udevadm
mkdir -p "$IMG/lib/systemd" "$IMG/lib/udev/rules.d" "$IMG/etc/udev/rules.d"
ln -s /usr/bin/udevadm "$IMG/lib/systemd/systemd-udevd"
for rules in 50-udev-default.rules 70-uaccess.rules 71-seat.rules 73-seat-late.rules; do
  cp "/lib/udev/rules.d/$rules" "$IMG/lib/udev/rules.d/"
done
# A firmware image for the simulated enclosures, laid out as the project's tests lay one out
# (tests/support/firmware_images.h): "FIPS" and the record offset 0x78000 in the boot loader,
# noise for code, the configuration record at 0x78000 (version 0xA0, the enclosures' own)
# and erased flash after it, 512 KB: the whole flash.
python3 - "$IMG/rig/image.bin" <<'PY'
import random, sys
rng = random.Random(20261211)
image = bytearray(rng.getrandbits(8) for _ in range(0x80000))
image[0:4] = b"FIPS"
image[16:19] = bytes([0x00, 0x80, 0x07])
image[0x78000:0x78002] = bytes([0x00, 0xA0])
image[0x78100:0x80000] = b"\xff" * (0x80000 - 0x78100)
open(sys.argv[1], "wb").write(image)
PY
printf 'root:x:0:0:root:/root:/bin/sh\ntester:x:1000:1000:tester:/home/tester:/bin/sh\n' > "$IMG/etc/passwd"
printf 'root:x:0:\ndisk:x:6:\ntester:x:1000:\n' > "$IMG/etc/group"

cp rig/vm-init.sh "$IMG/init"
cp rig/checks-gui.sh rig/checks-cli.sh rig/vm.scn "$IMG/rig/"
chmod +x "$IMG/init" "$IMG/rig/checks-gui.sh" "$IMG/rig/checks-cli.sh"
(cd "$IMG" && find . | cpio -o -H newc --quiet) > "$WORK/initramfs.cpio"
echo "vm-test: initramfs $(du -m "$WORK/initramfs.cpio" | cut -f1) MB, kernel $KVER ($((SECONDS - START)) s)"

# The references: caspira-sim over the same scenario, as the machine's checks look at it.
# Each runs with a runtime directory of its own, so that no other copy's single-instance
# lock sends it away; the three run side by side.
reference() {  # reference NAME SCENARIO OPTIONS...
  local name=$1 scenario=$2
  shift 2
  mkdir -m 700 "$WORK/runtime-$name"
  XDG_RUNTIME_DIR=$WORK/runtime-$name QT_QPA_PLATFORM=offscreen timeout 120 "$BUILD_DIR/sim/caspira-sim" \
    --run-for 12 "$@" --dump "$WORK/sim-$name.json" --log-dir "$WORK/sim-log-$name" "$scenario" \
    2> "$WORK/sim-$name.err"
}
# The unplug: drive 1 pulled once the program has started.
{ cat rig/vm.scn; echo "at 3 unplug 1"; } > "$WORK/vm-unplug.scn"
reference start rig/vm.scn --start &
reference page2 rig/vm.scn --start --page 2 &
reference unplugged "$WORK/vm-unplug.scn" --start &
wait
for name in start page2 unplugged; do
  [ -s "$WORK/sim-$name.json" ] || { cat "$WORK/sim-$name.err"; echo "vm-test: caspira-sim ($name) failed"; exit 1; }
done

# caspira-cli over the same scenario: what list and status must say in the machine too.
for command in "list" "list --json" "status" "status --json"; do
  name=cli-${command// --/-}
  # shellcheck disable=SC2086 # the command's words
  code=0
  "$BUILD_DIR/cli/caspira-cli" --scenario rig/vm.scn $command > "$WORK/sim-$name.out" 2> "$WORK/sim-$name.err" ||
    code=$?
  # The enclosures' health comes above the command's own code (code & 7): the world's bad
  # sectors are no failure of the command.
  [ $((code & 7)) -eq 0 ] ||
    { cat "$WORK/sim-$name.err"; echo "vm-test: caspira-cli --scenario ($command) failed"; exit 1; }
done

VM_START=$SECONDS
set +e
timeout "$VM_TIMEOUT" qemu-system-x86_64 -accel tcg -m 1536 -smp 2 -no-reboot -display none \
  -monitor none -serial stdio -serial "file:$WORK/data.txt" \
  -kernel "$KERNEL" -initrd "$WORK/initramfs.cpio" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1" < /dev/null | tr -d '\r' > "$WORK/console.txt"
VM_STATUS=${PIPESTATUS[0]}
set -e
VM_SECONDS=$((SECONDS - VM_START))
grep '^RIG' "$WORK/console.txt" || true
mkdir -p "$WORK/vm"
sed -n '/RIG-DATA-END/q;p' "$WORK/data.txt" | tr -d '\r' | base64 -d | tar xf - -C "$WORK/vm" 2> /dev/null || true

failed=0
[ "$VM_STATUS" -eq 0 ] || { echo "vm-test: the virtual machine did not finish (status $VM_STATUS)"; failed=1; }
grep -q '^RIG DONE failed=0' "$WORK/console.txt" || failed=1
# The window in the machine against caspira-sim's, apart from volume names and times. After
# an unplug, "Invalid Drive" shows only when the 4-second status read falls into the pause
# before the next identification: in either program, depending on when the cable is pulled.
for name in start page2 unplugged; do
  options=()
  [ "$name" = unplugged ] && options=(--drop-message "Invalid Drive")
  if [ ! -f "$WORK/vm/results/$name.json" ]; then
    echo "RIG CHECK same-as-caspira-sim-$name: FAIL (no dump from the machine)"
    failed=1
  elif python3 rig/compare_dumps.py "${options[@]}" "$WORK/sim-$name.json" "$WORK/vm/results/$name.json"; then
    echo "RIG CHECK same-as-caspira-sim-$name: PASS"
  else
    echo "RIG CHECK same-as-caspira-sim-$name: FAIL"
    failed=1
  fi
done
# caspira-cli in the machine against caspira-cli --scenario: the same apart from generic
# nodes and volume names, which rig/compare_cli.py checks for their own shape.
for pair in "list cli-list-json:cli-list.json" "text-list cli-list:cli-list.txt" \
  "status cli-status-json:cli-status.json" "text-status cli-status:cli-status.txt"; do
  kind=${pair%% *} files=${pair#* }
  reference=$WORK/sim-${files%%:*}.out candidate=$WORK/vm/results/${files#*:}
  if [ ! -f "$candidate" ]; then
    echo "RIG CHECK same-as-caspira-cli-$kind: FAIL (nothing from the machine)"
    failed=1
  elif python3 rig/compare_cli.py "$kind" "$reference" "$candidate"; then
    echo "RIG CHECK same-as-caspira-cli-$kind: PASS"
  else
    echo "RIG CHECK same-as-caspira-cli-$kind: FAIL"
    failed=1
  fi
done
echo "vm-test: virtual machine wall time ${VM_SECONDS} s, whole run $((SECONDS - START)) s"
if [ "$failed" -ne 0 ]; then
  echo "vm-test: FAILED (console: $WORK/console.txt)"
  VM_KEEP=1
  tail -40 "$WORK/console.txt"
  exit 1
fi
echo "vm-test: all checks passed"
