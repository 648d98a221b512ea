#!/usr/bin/env bash
# Checks that no include climbs a floor.
#   check-floors.sh SRC FLOOR...
# FLOORs are folders (or single files) under SRC, lowest first. A file may
# include from its own floor or from any floor below it; an include that
# names a file of a higher floor is reported, and so is a file that lies in
# no floor (a new folder has to be given its place). Includes that do not
# name a file under SRC (the core library's, the system's) are not judged.
set -euo pipefail

src=${1:?usage: check-floors.sh SRC FLOOR...}
shift
floors=("$@")
[[ ${#floors[@]} -gt 0 ]] || { echo "check-floors: no floors given" >&2; exit 2; }
cd "$src"

# The floor index of a path under SRC: the longest floor that holds it.
floor_of() {
  local path=$1 best=-1 best_length=0 i floor
  for i in "${!floors[@]}"; do
    floor=${floors[$i]}
    if [[ $path == "$floor" || $path == "$floor"/* ]] && ((${#floor} > best_length)); then
      best=$i
      best_length=${#floor}
    fi
  done
  echo "$best"
}

faults=0
checked=0
while IFS= read -r -d '' file; do
  file=${file#./}
  own=$(floor_of "$file")
  if ((own < 0)); then
    echo "check-floors: $file lies in no floor" >&2
    faults=$((faults + 1))
    continue
  fi
  while IFS= read -r included; do
    [[ -f $included ]] || continue
    checked=$((checked + 1))
    theirs=$(floor_of "$included")
    if ((theirs > own)); then
      echo "check-floors: $file (${floors[$own]}) includes $included, on the higher floor ${floors[$theirs]}" >&2
      faults=$((faults + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.in' \) -print0 | sort -z)

if ((faults > 0)); then
  echo "check-floors: $faults fault(s); floors, lowest first: ${floors[*]}" >&2
  exit 1
fi
echo "check-floors: $checked includes of files under SRC checked, none climbs (${floors[*]})"
