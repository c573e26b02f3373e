#!/usr/bin/env bash
# Builds Caspira's Debian package from the tree, lists it, and runs lintian on it.
#
#   scripts/package.sh                 build the package and check it
#   scripts/package.sh --install-test  also install it, run what it installed, and purge it
#                                      (root only; it changes the machine: CI's throwaway one)
#
# The package is made by CPack (cmake/CaspiraInstall.cmake) in a release tree of its own
# (PACKAGE_BUILD_DIR, default build-package) configured with the prefix /usr; the package
# lands in that tree and its path is printed last. Its shared-library dependencies come
# from dpkg-shlibdeps.
set -euo pipefail
cd "$(dirname "$0")/.."

install_test=false
case "${1:-}" in
  --install-test) install_test=true ;;
  "") ;;
  *) echo "usage: scripts/package.sh [--install-test]" >&2; exit 2 ;;
esac

scripts/setup.sh --packages-only
BUILD_DIR=${PACKAGE_BUILD_DIR:-build-package}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Debian's hardening flags (fortified functions, stack protector, full RELRO and bind now).
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CXXFLAGS="$CPPFLAGS $CXXFLAGS"
# Packaging builds only what is installed, not the test suite: cpack's install step would
# otherwise build everything first.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCASPIRA_SYSTEMD_UNIT_DIR=/lib/systemd/system -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >"$BUILD_DIR.configure.log" 2>&1 ||
  { cat "$BUILD_DIR.configure.log"; exit 1; }
targets=(caspira caspira_man caspira_changelog)
[ -f cli/CMakeLists.txt ] && targets+=(caspira-cli)
# Builds on a shared machine take turns through one lock.
flock /tmp/caspira-build.lock cmake --build "$BUILD_DIR" --target "${targets[@]}"

rm -f "$BUILD_DIR"/caspira_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >cpack.log 2>&1) || { cat "$BUILD_DIR/cpack.log"; exit 1; }
deb=$(realpath "$(ls "$BUILD_DIR"/caspira_*.deb)")

echo "=== $deb"
dpkg-deb --info "$deb"
echo "=== contents"
dpkg-deb --contents "$deb"

# The package holds the programs and the data under /usr, nothing under /usr/local, and no
# active udev rule.
listing=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./usr/bin/caspira ./usr/share/applications/io.caspira.Caspira.desktop \
  ./usr/share/polkit-1/actions/io.caspira.Caspira.policy ./usr/share/doc/caspira/copyright; do
  grep -qx "$path" <<<"$listing" || { echo "FAIL: $path is not in the package"; exit 1; }
done
if grep -Eq '^\./(usr/local|etc/udev|lib/udev|usr/lib/udev)/' <<<"$listing"; then
  echo "FAIL: the package installs under /usr/local or an active udev rule"
  exit 1
fi

echo "=== lintian"
# Errors and warnings fail the run. The package is lintian-clean today (info and pedantic
# tags too); a tag that ever has to stay gets a lintian override with the reason next to it.
lintian --info --display-info --pedantic --fail-on error,warning "$deb"
echo "lintian: done"

if $install_test; then
  [ "$(id -u)" -eq 0 ] || { echo "--install-test needs root" >&2; exit 1; }
  if dpkg-query -W -f='${Status}' caspira 2>/dev/null | grep -q "install ok installed"; then
    echo "caspira is installed on this machine already; the install test leaves it alone" >&2
    exit 1
  fi
  echo "=== install"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb"
  trap 'dpkg --purge caspira >/dev/null 2>&1 || true' EXIT
  /usr/bin/caspira --version
  if grep -qx ./usr/bin/caspira-cli <<<"$listing"; then /usr/bin/caspira-cli --version; fi
  dpkg --verify caspira
  files=$(dpkg -L caspira | while read -r f; do if [ -f "$f" ]; then echo "$f"; fi; done)
  # A rule caspira-cli grant-access would have written goes with the removal: no access
  # outlives the program. A rule written by hand under another name stays.
  rule=/etc/udev/rules.d/70-caspira-install-test.rules
  own=/etc/udev/rules.d/70-local-caspira-install-test.rules
  echo "# written by scripts/package.sh --install-test" >"$rule"
  echo "# written by hand" >"$own"
  # The monitor service enabled by the administrator is disabled by the removal.
  wants=/etc/systemd/system/multi-user.target.wants
  mkdir -p "$wants"
  ln -sf /lib/systemd/system/caspira-monitor.service "$wants/caspira-monitor.service"
  # What the monitor service logged stays until the purge (never in CI: made here).
  [ -e /var/lib/caspira ] || { mkdir -p /var/lib/caspira && touch /var/lib/caspira/201231.log; }
  echo "=== remove"
  dpkg --remove caspira
  [ ! -e "$rule" ] || { rm -f "$rule" "$own"; echo "FAIL: the removal left $rule"; exit 1; }
  [ -e "$own" ] || { echo "FAIL: the removal took $own, which is not the package's"; exit 1; }
  rm -f "$own"
  [ ! -L "$wants/caspira-monitor.service" ] || { echo "FAIL: the removal left the monitor service enabled"; exit 1; }
  [ -e /var/lib/caspira/201231.log ] || { echo "FAIL: the removal took the event logs"; exit 1; }
  echo "=== purge"
  dpkg --purge caspira
  trap - EXIT
  [ ! -e /var/lib/caspira ] || { echo "FAIL: the purge left /var/lib/caspira"; exit 1; }
  left=$(for f in $files; do if [ -e "$f" ]; then echo "$f"; fi; done)
  [ -z "$left" ] || { echo "FAIL: left after purge:"; echo "$left"; exit 1; }
  echo "installed and purged cleanly"
fi
echo "package: $deb"
