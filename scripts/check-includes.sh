#!/usr/bin/env bash
# The map of the program, checked: which folders a folder's files may include from.
#
#   scripts/check-includes.sh          every project header included against the map
#
# Each line of the map below names a folder and the include prefixes its .cpp and .h files
# may use for project headers ("dir/file.h"); system and library headers (<...>) are not
# checked. A file's own folder is always allowed. An include that runs against the map is
# printed with its file and line, and the script fails. docs/ARCHITECTURE.md draws the same
# map.
set -euo pipefail
cd "$(dirname "$0")/.."

# The Linux backend counts as a folder of its own (platform/linux) beside the platform
# interfaces (platform).
# folder                      may include from
MAP=(
  "src/platform               platform"
  "src/device                 platform device"
  "src/controller             platform device controller"
  "src/raid                   platform device raid"
  "src/firmware               platform device controller raid firmware"
  "src/imagebuilder           platform firmware imagebuilder"
  "src/application            platform device controller raid firmware imagebuilder application"
  "backends/linux/platform    platform platform/linux"
  "backends/linux/access      platform platform/linux device controller access"
  "sim                        platform sim"
  "gui                        platform device controller raid firmware imagebuilder application model app eventlog"
  "cli                        platform platform/linux device controller raid firmware imagebuilder application access sim cli"
  "rig                        platform platform/linux device sim rig"
)
# Programs that compose a front end with a host may also include that host or front end.
EXTRA=(
  "sim/caspira_sim_main.cpp   app device controller raid firmware application"
  "gui/app/main.cpp           platform/linux"
  "gui/app/program.cpp        platform/linux"
)

allowed_for() {
  local file=$1 entry folder prefixes best="" bestlen=0
  for entry in "${MAP[@]}"; do
    read -r folder prefixes <<<"$entry"
    if [[ $file == "$folder"/* ]] && ((${#folder} > bestlen)); then
      best=$prefixes
      bestlen=${#folder}
    fi
  done
  for entry in "${EXTRA[@]}"; do
    read -r folder prefixes <<<"$entry"
    if [[ $file == "$folder" ]]; then best="$best $prefixes"; fi
  done
  echo "$best"
}

# The project's files: from git where there is a checkout (new files not yet added count too),
# else every file under the folders (a source package).
source_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard src backends sim gui cli rig
  else
    find src backends sim gui cli rig -type f | sort
  fi
}

status=0
checked=0
while IFS= read -r file; do
  allowed=$(allowed_for "$file")
  [ -n "$allowed" ] || continue
  checked=$((checked + 1))
  own=$(dirname "$file")
  include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"'
  while IFS=: read -r line include; do
    [[ $include =~ $include_re ]] || continue
    header=${BASH_REMATCH[1]}
    # A header beside the file (no folder in the name, or the file's own folder).
    [[ $header != */* ]] && continue
    [ -e "$own/$header" ] && continue
    prefix=${header%%/*}
    [[ $header == platform/linux/* ]] && prefix=platform/linux
    ok=false
    for p in $allowed; do [ "$prefix" = "$p" ] && ok=true; done
    if ! $ok; then
      echo "$file:$line: includes \"$header\", but ${file%/*} may include only from: $allowed"
      status=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(source_files | grep -E '\.(cpp|h|cpp\.in)$')

if ((status != 0)); then
  echo "check-includes: the includes above run against the map" >&2
  exit 1
fi
echo "check-includes: $checked files follow the map"
