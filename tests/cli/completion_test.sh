#!/usr/bin/env bash
# Checks the bash completion of caspira-cli, sourced into this non-interactive bash and called
# as readline would call it:
#  - what it offers on a table of command lines (subcommands, options, fixed values, files,
#    directories, devices), over a scratch directory of files and a scratch /sys and /dev;
#  - that it has not gone stale: every subcommand the program's --help lists, and every long
#    option the program's and each subcommand's --help show, is offered. Only that way round:
#    the completion may already know options the program does not have yet.
# The table runs twice when bash-completion's own script is found, since an installed
# completion goes through its _init_completion and _filedir, and a shell without it through
# the completion's own fallback.
#
#   tests/cli/completion_test.sh CASPIRA_CLI COMPLETION_FILE
#
# BASH_COMPLETION_SCRIPT names bash-completion's script when it is not in its usual place.
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 CASPIRA_CLI COMPLETION_FILE" >&2
  exit 2
fi
cli=$(realpath "$1")
completion=$(realpath "$2")
[ -x "$cli" ] || { echo "FAIL: $cli is not an executable"; exit 1; }
[ -f "$completion" ] || { echo "FAIL: $completion does not exist"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The program keeps its state and its locks under these; a test must not touch the user's.
mkdir -p "$scratch/state" "$scratch/runtime"
export XDG_STATE_HOME=$scratch/state XDG_RUNTIME_DIR=$scratch/runtime

# Files and directories for the file and directory completions.
mkdir -p "$scratch/files/logs" "$scratch/files/fwdir"
touch "$scratch/files/fw.bin" "$scratch/files/fw-old.bin" "$scratch/files/notes.txt"

# A machine's disks: SCSI disks sda and sdb in /sys/block, with a loop device, a virtio disk
# and an NVMe disk beside them that are no DEVICE; in /dev a partition and a generic node
# that must not be offered, and sdc, which only /dev shows (/dev and /sys can disagree for a
# moment while a disk comes or goes). sdc is a FIFO: a completion that opened it, to read it
# or to ask the disk anything, would block there and the run would time out.
mkdir -p "$scratch/root/sys/block/"{sda,sdb,loop0,vda,nvme0n1} "$scratch/root/dev"
touch "$scratch/root/dev/"{sda,sda1,sdb,sg1,vda}
mkfifo "$scratch/root/dev/sdc"

# Sets COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT as readline does for LINE with the
# cursor at its end, calls the completion function and prints COMPREPLY sorted, on one line.
# Readline breaks words at '=' too ("--buzzer=o" is "--buzzer" "=" "o"), and passes the word
# under the cursor as $2, empty right after a '='.
complete_line() {
  local line=$1 part parts
  COMP_WORDS=()
  read -ra parts <<<"$line"
  for part in "${parts[@]}"; do
    while [[ $part == *=* ]]; do
      [[ -n ${part%%=*} ]] && COMP_WORDS+=("${part%%=*}")
      COMP_WORDS+=("=")
      part=${part#*=}
    done
    [[ -n $part ]] && COMP_WORDS+=("$part")
  done
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  local current=${COMP_WORDS[COMP_CWORD]}
  [[ $current == "=" ]] && current=""
  COMPREPLY=()
  _caspira_cli caspira-cli "$current" "${COMP_WORDS[COMP_CWORD - 1]}" >/dev/null 2>&1
  ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' ' -
}

# LINE | what it must offer, exactly (in any order). A line ending in a space completes a new
# word. Run in $scratch/files, with the scratch /sys and /dev.
cases() {
  cat <<'EOF'
caspira-cli |list status check monitor set scan upgrade read-flash history grant-access revoke-access
caspira-cli s|scan set status
caspira-cli -|--help --version --scenario --speed --state-dir
caspira-cli --speed |
caspira-cli --speed 20 s|scan set status
caspira-cli --scenario n|notes.txt
caspira-cli --scenario=n|notes.txt
caspira-cli --state-dir |fwdir logs
caspira-cli --scenario notes.txt --speed 20 --state-dir logs mon|monitor
caspira-cli list --|--help --json
caspira-cli history |--help --json
caspira-cli status --|--help --json --format
caspira-cli status --format |text json prometheus
caspira-cli status --format=p|prometheus
caspira-cli status |sda sdb sdc
caspira-cli status /dev/|/dev/sda /dev/sdb /dev/sdc
caspira-cli --state-dir logs status sd|sda sdb sdc
caspira-cli grant-access sdc|sdc
caspira-cli revoke-access |sda sdb sdc
caspira-cli set |sda sdb sdc
caspira-cli set sdb --|--help --buzzer --auto-scan
caspira-cli set sdb --b|--buzzer
caspira-cli set sdb --buzzer |on off
caspira-cli set sdb --buzzer o|on off
caspira-cli set sdb --buzzer=|on off
caspira-cli set sdb --buzzer=of|off
caspira-cli set sdb --auto-scan |on off
caspira-cli set sdb --buzzer on |--help --buzzer --auto-scan
caspira-cli scan |sda sdb sdc
caspira-cli scan sdb |P0 P1
caspira-cli scan sdb P1 |start stop
caspira-cli scan sdb P0 st|start stop
caspira-cli scan --first 10 sdb |P0 P1
caspira-cli scan --first=10 sdb |P0 P1
caspira-cli scan sdb --last 99 P0 |start stop
caspira-cli scan sdb P0 start --|--help --first --last --yes
caspira-cli scan sdb P0 start |--help --first --last --yes
caspira-cli scan sdb P0 --first |
caspira-cli upgrade |sda sdb sdc
caspira-cli upgrade sdb fw|fw.bin fw-old.bin fwdir
caspira-cli upgrade sdb --yes fw.|fw.bin
caspira-cli upgrade sdb fw.bin --|--help --yes --full --recover
caspira-cli read-flash sdb n|notes.txt
caspira-cli monitor --|--help --interval --program --events --textfile --mail --log-dir --run-for --test --notify --oneshot
caspira-cli monitor --interval |
caspira-cli monitor --run-for=|
caspira-cli monitor --program fw.|fw.bin
caspira-cli monitor --program=n|notes.txt
caspira-cli monitor --textfile n|notes.txt
caspira-cli monitor --log-dir |fwdir logs
caspira-cli monitor --log-dir=l|logs
caspira-cli monitor --events |disk-failed device-lost disk-removed bad-sector disk-inserted disk-initialized rebuild-done scan-done scan-aborted activity-ended rebuild-progress scan-progress
caspira-cli monitor --events disk-failed,disk-|disk-failed,disk-removed disk-failed,disk-inserted disk-failed,disk-initialized
caspira-cli monitor --events=scan-done,r|scan-done,rebuild-done scan-done,rebuild-progress
caspira-cli monitor --events bad-sector,scan-done,scan-|bad-sector,scan-done,scan-aborted bad-sector,scan-done,scan-progress
caspira-cli check |sda sdb sdc
caspira-cli check sdb --|--help --expect --warning-bad-sectors --critical-bad-sectors --rebuild --scan
caspira-cli check sdb --rebuild |ok warning critical
caspira-cli check --scan=w|warning
caspira-cli check --expect 2 --scan critical s|sda sdb sdc
caspira-cli check sdb --warning-bad-sectors |
caspira-cli check --critical-bad-sectors 5 |sda sdb sdc
EOF
}

# Runs the table with bash-completion's script ($1, may be empty) loaded first or not; prints
# each case that failed and exits with how many did.
run_cases() {
  local helpers=$1 failed=0 line want got
  if [[ -n $helpers ]]; then
    # shellcheck disable=SC1090
    source "$helpers" || { echo "FAIL: cannot source $helpers"; exit 1; }
    declare -F _init_completion >/dev/null || { echo "FAIL: $helpers defines no _init_completion"; exit 1; }
  fi
  # shellcheck disable=SC1090
  source "$completion" || { echo "FAIL: cannot source $completion"; exit 1; }
  cd "$scratch/files" || exit 1
  export _CASPIRA_CLI_ROOT=$scratch/root
  while IFS='|' read -r line want; do
    want=$(tr ' ' '\n' <<<"$want" | sed '/^$/d' | sort | paste -sd' ' -)
    got=$(complete_line "$line")
    if [[ $got != "$want" ]]; then
      echo "FAIL${helpers:+ (with bash-completion)}: '$line'"
      echo "  expected: $want"
      echo "  offered:  $got"
      failed=$((failed + 1))
    fi
  done < <(cases)
  exit "$failed"
}

export -f complete_line cases run_cases
export scratch completion

failures=0
passes=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The registration, as bash-completion's loader finds it after sourcing the file.
registered=$(bash --norc --noprofile -c 'source "$1" && complete -p caspira-cli' _ "$completion" 2>&1)
if [[ $registered == "complete -F _caspira_cli caspira-cli" ]]; then
  passes=$((passes + 1))
else
  fail "complete -p caspira-cli printed '$registered'"
fi

# The table, without bash-completion and, where it is found, with it. The time limit turns a
# completion that blocks (on the FIFO above) into a failure instead of a hung test.
total=$(cases | wc -l)
modes=("")
helpers=${BASH_COMPLETION_SCRIPT:-/usr/share/bash-completion/bash_completion}
if [[ -f $helpers ]]; then
  modes+=("$helpers")
else
  echo "note: $helpers not found; the table ran only without bash-completion"
fi
for helpers in "${modes[@]}"; do
  # shellcheck disable=SC2016 # $1 is the child's argument, expanded there.
  timeout 60 bash --norc --noprofile -c 'run_cases "$1"' _ "$helpers"
  status=$?
  if ((status == 124)); then
    fail "the completion did not return within 60 s${helpers:+ (with bash-completion)}: did it open a device?"
  elif ((status > total)); then
    fail "the table did not run${helpers:+ (with bash-completion)} (exit status $status)"
  else
    failures=$((failures + status))
    passes=$((passes + total - status))
  fi
done

# Staleness: what the program's own --help shows must be offered. Help lines that name an
# option start with two spaces and the option ("  -h,--help", "  --buzzer TEXT:{on,off}");
# an option named inside a description ("With --scenario: ...") is not one of them.
long_options() { grep -oE '^  (-[[:alnum:]],)?--[[:alnum:]][-[:alnum:]_]*' | grep -oE -- '--[-[:alnum:]_]+$'; }
# Says which of the words on standard input the completion does not offer for LINE.
not_offered() {
  bash --norc --noprofile -c '
    source "$1" || exit 1
    offered=" $(complete_line "$2") "
    while read -r word; do [[ $offered == *" $word "* ]] || echo "$word"; done' _ "$completion" "$1"
}
check_offered() {  # LINE WHAT WORDS...
  local line=$1 what=$2 missing
  shift 2
  missing=$(printf '%s\n' "$@" | not_offered "$line")
  if [[ -n $missing ]]; then
    fail "$what shown by caspira-cli's help but not offered after '$line': ${missing//$'\n'/ }"
  else
    passes=$((passes + 1))
  fi
}

if ! help=$("$cli" --help 2>&1); then
  fail "caspira-cli --help failed: $help"
else
  mapfile -t subcommands < <(sed -n '/^Subcommands:/,$p' <<<"$help" | grep -oE '^  [a-z][-a-z0-9]*' | tr -d ' ')
  mapfile -t globals < <(sed '/^Subcommands:/,$d' <<<"$help" | long_options)
  # A help whose layout these patterns no longer read would otherwise pass with nothing checked.
  ((${#subcommands[@]} > 0)) || fail "no subcommand found in caspira-cli --help"
  ((${#globals[@]} > 0)) || fail "no option found in caspira-cli --help"
  check_offered "caspira-cli " "subcommands" "${subcommands[@]}"
  check_offered "caspira-cli --" "options" "${globals[@]}"
  for sub in "${subcommands[@]}"; do
    if ! subhelp=$("$cli" "$sub" --help 2>&1); then
      fail "caspira-cli $sub --help failed: $subhelp"
      continue
    fi
    mapfile -t options < <(long_options <<<"$subhelp")
    if ((${#options[@]} == 0)); then
      fail "no option found in caspira-cli $sub --help"
      continue
    fi
    check_offered "caspira-cli $sub --" "$sub options" "${options[@]}"
  done
fi

echo "$passes passed, $failures failed"
((failures == 0))
