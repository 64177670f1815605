#!/usr/bin/env bash
# How long deleting N small files takes when they were just written fresh, against N files
# that were written and then rewritten in place (truncated and written again), as the
# untracked files of scale_bench are before a stash moves them. On ext4 mounted with
# `discard`, a rewrite frees each file's block and takes a new one, and the freed blocks are
# trimmed when the journal commits; this shows whether that reaches the deletion.
#
#   bench/discard_delete.sh [FILES] [ROUNDS] [DIR]
#
# FILES (default 20000) files of a few bytes, a thousand to a folder, under a fresh folder
# in DIR (default: the current directory, so run it where the benchmarks' temporary
# directories lie). The two cases alternate, each going first in every other round.
set -euo pipefail

files=${1:-20000}
rounds=${2:-6}
base=${3:-.}

now_us() { echo $(($(date +%s%N) / 1000)); }

write_files() {
  local dir=$1 i
  for ((i = 0; i < files; i++)); do
    if ((i % 1000 == 0)); then mkdir -p "$dir/d$((i / 1000))"; fi
    printf 'line %d\n' "$i" >"$dir/d$((i / 1000))/f$i.txt"
  done
}

# Prints the microseconds that deleting the files of one case took.
one_case() {
  local kind=$1 dir start
  dir=$(mktemp -d "$base/discard-delete.XXXXXX")
  write_files "$dir"
  if [ "$kind" = rewritten ]; then write_files "$dir"; fi
  start=$(now_us)
  rm -r "$dir"
  echo $(($(now_us) - start))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "# $files files, $rounds rounds, in $(realpath "$base")"
echo "# mount options: $(findmnt -no OPTIONS -T "$base" | head -n 1)"
echo "# load before: $(cut -d' ' -f1-3 /proc/loadavg)"
fresh=()
rewritten=()
for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then
    fresh+=("$(one_case fresh)")
    rewritten+=("$(one_case rewritten)")
  else
    rewritten+=("$(one_case rewritten)")
    fresh+=("$(one_case fresh)")
  fi
  echo "round $r: fresh ${fresh[r]} us, rewritten ${rewritten[r]} us"
done
f=$(printf '%s\n' "${fresh[@]}" | median)
w=$(printf '%s\n' "${rewritten[@]}" | median)
echo "median: fresh $((f / 1000)) ms, rewritten $((w / 1000)) ms, rewritten / fresh $(awk -v a="$w" -v b="$f" 'BEGIN { printf "%.2f", a / b }')"
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
