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
# The includes are read as the compiler reads them: lines continued with a
# backslash are joined first, comments are blanks (also between "#",
# "include" and the name, and a line comment ended by a backslash goes on
# to the next line), string and character literals are no comments, "%:"
# is "#", and #include_next and #import are includes too. An include in
# every branch of an #if is judged, as the rule is one for every build. An
# include whose name is made by a macro cannot be judged and is reported.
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

# Prints "FILE<tab>INCLUDE" for each include of each FILE given: INCLUDE
# is "name" or <name>, or ?TEXT for one whose name is made by a macro.
read -r -d '' include_reader <<'PERL' || true
use strict;
use warnings;
for my $file (@ARGV) {
  open(my $in, '<', $file) or die "check-floors: cannot read $file: $!\n";
  local $/;
  my $t = <$in>;
  close $in;
  $t =~ s/\r\n?/\n/g;
  # A backslash at the end of a line joins the next one to it (g++ allows
  # blanks between the two).
  $t =~ s/\\[ \t\f\x0B]*\n//g;
  my $bol = 1;  # nothing but blanks and comments since the line began
  pos($t) = 0;
  my $len = length $t;
  # Blanks and comments within a line; a block comment may end on a later
  # line and is still one blank.
  my $skip = sub {
    while (1) {
      if ($t =~ /\G[ \t\f\x0B]+/gc) { next }
      if ($t =~ m{\G/\*.*?(?:\*/|\z)}gcs) { next }
      if ($t =~ m{\G//[^\n]*}gc) { next }
      last;
    }
  };
  while (pos($t) < $len) {
    $skip->();
    last if pos($t) >= $len;
    if ($t =~ /\G\n/gc) { $bol = 1; next }
    if ($bol && $t =~ /\G(?:#|%:)/gc) {
      $skip->();
      if ($t =~ /\G(?:include_next|include|import)\b/gc) {
        $skip->();
        if ($t =~ /\G("[^"\n]*"|<[^>\n]*>)/gc) {
          print "$file\t$1\n";
        } elsif ($t =~ /\G([^\n]*)/gc) {
          (my $text = $1) =~ s{\s*(?://.*|/\*.*)$}{};
          print "$file\t?$text\n";
        }
      }
      $bol = 0;
      next;
    }
    $bol = 0;
    # Literals, so that a comment marker or a quote in one is nothing more.
    next if $t =~ /\G(?:u8|u|U|L)?R"([^ ()\\\t\x0B\f\n]{0,16})\(.*?\)\1"/gcs;
    next if $t =~ /\G(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*"?/gc;
    next if $t =~ /\G(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*'?/gc;
    next if $t =~ /\G\.?\d(?:[\w.]|'\w|[eEpP][+-])*/gc;
    next if $t =~ /\G\w+/gc;
    pos($t) = pos($t) + 1;
  }
}
PERL

faults=0
checked=0
files=()
while IFS= read -r -d '' file; do
  file=${file#./}
  floor_of "$file"
  if ((floor < 0)); then
    echo "check-floors: $file lies in no floor" >&2
    faults=$((faults + 1))
    continue
  fi
  files+=("$file")
done < <(find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.in' \) -print0 | sort -z)

while IFS=$'\t' read -r file include; do
  floor_of "$file"
  own=$floor
  if [[ $include == '?'* ]]; then
    echo "check-floors: $file includes a name made by a macro (${include:1}); the check cannot tell its floor" >&2
    faults=$((faults + 1))
    continue
  fi
  folder=.
  [[ $file != */* ]] || folder=${file%/*}
  find_included "${include:0:1}" "${include:1:-1}" "$folder"
  [[ -n $found ]] || continue
  checked=$((checked + 1))
  floor_of "$found"
  if ((floor > own)); then
    echo "check-floors: $file (${floors[$own]}) includes $include, $found on the higher floor ${floors[$floor]}" >&2
    faults=$((faults + 1))
  fi
done < <(((${#files[@]} == 0)) || perl -e "$include_reader" "${files[@]}")

if ((faults > 0)); then
  echo "check-floors: $faults fault(s); floors, lowest first: ${floors[*]}" >&2
  exit 1
fi
echo "check-floors: $checked includes of files under SRC checked, none climbs (${floors[*]})"
