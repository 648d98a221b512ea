#!/usr/bin/env bash
# Checks that no include climbs a floor.
#   check-floors.sh SRC FLOOR...
# FLOORs are folders (or single files) under SRC, lowest first. A file may
# include from its own floor or from any floor below it; an include that
# names a file of a higher floor is reported, and so is a file that lies in
# no floor (a new folder has to be given its place).
# Each include is first found as the compiler finds it: "…" in the including
# file's own folder, then in SRC; <…> in SRC alone (SRC is the only folder
# under it that the desktop targets search, and the first they search). So
# "../commands/x.hpp", "x.hpp" beside the file, <commands/x.hpp> and
# "linux/x.hpp" from platform/ are each judged by the file they name.
# Includes that name no file under SRC (the core library's, the system's)
# are not judged.
set -euo pipefail

src=${1:?usage: check-floors.sh SRC FLOOR...}
shift
floors=("$@")
[[ ${#floors[@]} -gt 0 ]] || { echo "check-floors: no floors given" >&2; exit 2; }
cd "$src"
root=$(pwd)

# Sets floor to the floor index of a path under SRC: the longest floor that
# holds it, or -1.
floor_of() {
  local path=$1 best_length=0 i candidate
  floor=-1
  for i in "${!floors[@]}"; do
    candidate=${floors[$i]}
    if [[ $path == "$candidate" || $path == "$candidate"/* ]] && ((${#candidate} > best_length)); then
      floor=$i
      best_length=${#candidate}
    fi
  done
}

# Sets normal to the absolute path $1 without its "." and ".." parts.
normalize() {
  local part parts=()
  local IFS=/
  for part in $1; do
    case $part in
      "" | .) ;;
      ..) ((${#parts[@]} == 0)) || unset 'parts[${#parts[@]}-1]' ;;
      *) parts+=("$part") ;;
    esac
  done
  normal="/${parts[*]}"
}

# Sets found to the path under SRC of the file that an include of NAME in
# FOLDER (under SRC; "." for SRC itself) names, or to nothing when it names
# none there. KIND is the include's first character: " or <.
find_included() {  # kind, name, folder
  local kind=$1 name=$2 folder=$3 dir
  found=
  [[ $name == /* ]] && return 0  # an absolute include names no file of SRC's floors by path
  local dirs=("$root")
  [[ $kind == '"' ]] && dirs=("$root/$folder" "$root")
  for dir in "${dirs[@]}"; do
    if [[ -f $dir/$name ]]; then
      normalize "$dir/$name"
      [[ $normal == "$root"/* ]] && found=${normal#"$root"/}
      return 0
    fi
  done
}

faults=0
checked=0
while IFS= read -r -d '' file; do
  file=${file#./}
  floor_of "$file"
  own=$floor
  if ((own < 0)); then
    echo "check-floors: $file lies in no floor" >&2
    faults=$((faults + 1))
    continue
  fi
  folder=$(dirname "$file")
  while IFS= read -r include; do
    find_included "${include:0:1}" "${include:1:-1}" "$folder"
    [[ -n $found ]] || continue
    checked=$((checked + 1))
    floor_of "$found"
    if ((floor > own)); then
      echo "check-floors: $file (${floors[$own]}) includes $include, $found on the higher floor ${floors[$floor]}" >&2
      faults=$((faults + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\("[^"]*"\|<[^>]*>\).*/\1/p' "$file")
done < <(find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.in' \) -print0 | sort -z)

if ((faults > 0)); then
  echo "check-floors: $faults fault(s); floors, lowest first: ${floors[*]}" >&2
  exit 1
fi
echo "check-floors: $checked includes of files under SRC checked, none climbs (${floors[*]})"
