#!/usr/bin/env bash
# Installs a built tree into a scratch DESTDIR with the prefix /usr and checks the result:
# every file where it belongs and nothing else, the modes, the desktop entry, the metainfo
# and the polkit policy valid, the manual pages without roff warnings, and the installed
# programs running (--version) with an empty environment and no file of the build tree.
#
#   tests/install/check_install.sh BUILD_DIR SOURCE_DIR
#
# Exits 77 (CTest: skipped) when a validator is missing; CI installs them (scripts/setup.sh).
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)

for tool in desktop-file-validate appstreamcli python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" --prefix /usr >"$root.log" 2>&1 || { cat "$root.log"; rm -f "$root.log"; exit 1; }
rm -f "$root.log"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Every file where it belongs. The companion's files come with it.
expected=(
  usr/bin/caspira
  usr/share/applications/io.caspira.Caspira.desktop
  usr/share/metainfo/io.caspira.Caspira.metainfo.xml
  usr/share/icons/hicolor/scalable/apps/io.caspira.Caspira.svg
  usr/share/polkit-1/actions/io.caspira.Caspira.policy
  usr/share/man/man1/caspira.1.gz
  usr/share/doc/caspira/README.md
  usr/share/doc/caspira/real-hardware.md
  usr/share/doc/caspira/copyright
  usr/share/doc/caspira/changelog.gz
  usr/share/doc/caspira/examples/70-local-caspira.rules.example
  usr/share/doc/caspira/examples/caspira-alerts.rules.yml
)
for size in 16 24 32 48 64 128 256; do expected+=("usr/share/icons/hicolor/${size}x${size}/apps/io.caspira.Caspira.png"); done
programs=(caspira)
if [ -f "$source/cli/CMakeLists.txt" ]; then
  expected+=(usr/bin/caspira-cli usr/share/bash-completion/completions/caspira-cli)
  programs+=(caspira-cli)
fi
[ -f "$source/docs/man/caspira-cli.1" ] && expected+=(usr/share/man/man1/caspira-cli.1.gz)
[ -f "$source/cli/caspira-monitor.service" ] &&
  expected+=(usr/lib/systemd/system/caspira-monitor.service usr/lib/systemd/user/caspira-notify.service
             usr/share/lintian/overrides/caspira)

diff -u <(printf '%s\n' "${expected[@]}" | sort) <(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort) ||
  fail "the installed files differ from the expected ones (- expected, + installed)"

# Programs 0755, everything else 0644, nothing writable by others.
while IFS= read -r file; do
  mode=$(stat -c %a "$root/$file")
  case $file in
    usr/bin/*) want=755 ;;
    *) want=644 ;;
  esac
  [ "$mode" = "$want" ] || fail "$file has mode $mode, not $want"
done < <(cd "$root" && find . -type f | sed 's|^\./||')

desktop-file-validate "$root/usr/share/applications/io.caspira.Caspira.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/io.caspira.Caspira.metainfo.xml" || fail "appstreamcli validate"
grep -q "<release version=\"$("$root/usr/bin/caspira" --version | awk '{print $2}')\"" \
  "$root/usr/share/metainfo/io.caspira.Caspira.metainfo.xml" || fail "the metainfo's release is not the program's version"

# The policy: well-formed, both actions admin-only, and pkexec's match on the installed path.
python3 - "$root/usr/share/polkit-1/actions/io.caspira.Caspira.policy" <<'PY' || fail "the polkit policy"
import sys, xml.etree.ElementTree as ET
actions = {a.get("id"): a for a in ET.parse(sys.argv[1]).getroot().iter("action")}
assert set(actions) == {"io.caspira.Caspira.grant-access", "io.caspira.Caspira.revoke-access"}, actions
for name, action in actions.items():
    defaults = {d.tag: d.text for d in action.find("defaults")}
    assert defaults == {k: "auth_admin" for k in ("allow_any", "allow_inactive", "allow_active")}, defaults
    notes = {n.get("key"): n.text for n in action.iter("annotate")}
    assert notes["org.freedesktop.policykit.exec.path"] == "/usr/bin/caspira-cli", notes
    assert notes["org.freedesktop.policykit.exec.argv1"] == name.rsplit(".", 1)[1], notes
PY

# The example rule grants nothing: every line is a comment.
grep -v '^#' "$root/usr/share/doc/caspira/examples/70-local-caspira.rules.example" | grep -q . &&
  fail "the example udev rule has an active line"

# The example alerting rules are YAML whose every expression names a metric caspira-cli writes.
/usr/bin/python3 - "$root/usr/share/doc/caspira/examples/caspira-alerts.rules.yml" "$source/cli/health.cpp" <<'PY' ||
import re, sys
try:
    import yaml
except ImportError:
    sys.exit(0)
rules = yaml.safe_load(open(sys.argv[1]))
written = set(re.findall(r'"(caspira_[a-z_]+)"', open(sys.argv[2]).read()))
for group in rules["groups"]:
    for rule in group["rules"]:
        for metric in re.findall(r"caspira_[a-z_]+", rule["expr"]):
            if metric not in written:
                sys.exit(f"{rule['alert']}: {metric} is not a metric caspira-cli writes")
PY
  fail "the example alerting rules"

# The monitor service keeps its sandbox: an exposure above today's (1.6) means a protection
# was dropped or weakened.
unit=$root/usr/lib/systemd/system/caspira-monitor.service
if [ -f "$unit" ] && command -v systemd-analyze >/dev/null; then
  systemd-analyze security --offline=true --threshold=16 "$unit" >/dev/null 2>&1 ||
    fail "caspira-monitor.service: exposure above 1.6 ($(systemd-analyze security --offline=true "$unit" 2>&1 | tail -1))"
fi

# Manual pages render without warnings.
if command -v man >/dev/null; then
  for page in "$root"/usr/share/man/man1/*.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  done
fi

# Every installed file a manual page or an installed document names is installed. (Paths of
# the user's own or of other packages are not below /usr/share/doc/caspira or /usr/lib.)
for page in "$source"/docs/man/*.1 "$root"/usr/share/doc/caspira/*.md; do
  [ -f "$page" ] || continue
  while read -r named; do
    [ -e "$root$named" ] || fail "$(basename "$page") names $named, which the package does not ship"
  done < <(sed 's/\\-/-/g' "$page" | grep -oE '/usr/(share/doc/caspira|lib/systemd/system|share/caspira)/[A-Za-z0-9._/-]*[A-Za-z0-9]' | sort -u)
done

# The installed programs run on their own: no run path, no library from the build tree, an
# empty environment and a working directory outside it.
for program in "${programs[@]}"; do
  binary=$root/usr/bin/$program
  if readelf -d "$binary" | grep -Eq 'R(UN)?PATH'; then fail "$program has a run path: $(readelf -d "$binary" | grep -E 'R(UN)?PATH')"; fi
  if ldd "$binary" | grep -qF "$build"; then fail "$program loads a library from the build tree"; fi
  output=$(cd / && env -i PATH=/usr/bin:/bin HOME="$root/home" "$binary" --version 2>&1) || fail "$program --version failed: $output"
  [[ $output =~ ^$program\ [0-9]+\.[0-9]+ ]] || fail "$program --version printed: $output"
done
[ -e "$root/home" ] && fail "--version wrote into the home directory"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install layout: ${#expected[@]} files, all checks passed"
