#!/usr/bin/env bash
# How long deleting N small files takes, by how they were written just before: fresh (their
# blocks may not be allocated yet, as ext4 allocates at write-back), fresh and then flushed
# (`sync -f`: blocks allocated), or written and then rewritten in place (truncated and
# written again), as scale_bench writes the untracked files that a `git pull` left in place
# before the next way's stash deletes them. For each deletion it also gives the discard
# requests that the disk completed meanwhile (/sys/block/DEV/stat), which a file system
# mounted with `discard` sends for the blocks it frees.
#
#   bench/discard_delete.sh [FILES] [ROUNDS] [DIR]
#
# FILES (default 20000) files of a few bytes, a thousand to a folder, under a fresh folder
# in DIR (default: the current directory, so run it where the benchmarks' temporary
# directories lie). The cases take turns, the order rotating by one each round.
set -euo pipefail

files=${1:-20000}
rounds=${2:-6}
base=${3:-.}
kinds=(fresh flushed rewritten)

source_device=$(findmnt -no SOURCE -T "$base" | head -n 1)
stat_file=/sys/class/block/$(basename "$source_device")/stat

now_us() { echo $(($(date +%s%N) / 1000)); }

# Discard requests completed and milliseconds spent on them, or "0 0" without the counters.
discards() {
  if [ -r "$stat_file" ]; then awk '{ print $12, $15 }' "$stat_file"; else echo 0 0; fi
}

write_files() {
  local dir=$1 i
  for ((i = 0; i < files; i++)); do
    if ((i % 1000 == 0)); then mkdir -p "$dir/d$((i / 1000))"; fi
    printf 'line %d\n' "$i" >"$dir/d$((i / 1000))/f$i.txt"
  done
}

# Prints "MICROSECONDS DISCARDS DISCARD_MS" for deleting the files of one case.
one_case() {
  local kind=$1 dir start before after
  dir=$(mktemp -d "$base/discard-delete.XXXXXX")
  write_files "$dir"
  case "$kind" in
    flushed) sync -f "$dir" ;;
    rewritten) write_files "$dir" ;;
  esac
  read -r -a before <<<"$(discards)"
  start=$(now_us)
  rm -r "$dir"
  local took=$(($(now_us) - start))
  read -r -a after <<<"$(discards)"
  echo "$took $((after[0] - before[0])) $((after[1] - before[1]))"
}

median() {
  sort -n | awk '{ v[NR] = $1 } END { print int(NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

echo "# $files files, $rounds rounds, in $(realpath "$base") ($source_device)"
echo "# mount options: $(findmnt -no OPTIONS -T "$base" | head -n 1)"
echo "# load before: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A times
for ((r = 0; r < rounds; r++)); do
  line="round $r:"
  for ((k = 0; k < ${#kinds[@]}; k++)); do
    kind=${kinds[(k + r) % ${#kinds[@]}]}
    read -r took count ms <<<"$(one_case "$kind")"
    times[$kind]+="$took "
    line+=" $kind $((took / 1000)) ms ($count discards, $ms ms),"
  done
  echo "${line%,}"
done
fresh=$(tr ' ' '\n' <<<"${times[fresh]}" | grep . | median)
for kind in "${kinds[@]}"; do
  m=$(tr ' ' '\n' <<<"${times[$kind]}" | grep . | median)
  echo "median $kind: $((m / 1000)) ms, $(awk -v a="$m" -v b="$fresh" 'BEGIN { printf "%.2f", a / b }') x fresh"
done
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
