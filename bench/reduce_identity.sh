#!/usr/bin/env bash
# Byte-identity check of huetrim-cli reduce between two builds: runs both
# programs over every input with a matrix of settings (output bits, precision,
# colour count, dithering, presets, system colours, a memory budget small
# enough to force the precision fall-back or the failure, a shared palette)
# and compares every output file with cmp and every exit status.
#
# Usage: bench/reduce_identity.sh [--threads N]... REFERENCE_CLI CANDIDATE_CLI INPUT.bmp...
# With --threads the candidate runs with --threads N, once for every N given
# (the reference with its defaults); without, once with its defaults.
# HUETRIM_IDENTITY_EXT=png writes the single outputs as palette PNGs instead
# of bitmaps. Prints the number of files compared; exits 1 on the first
# difference.
set -euo pipefail
thread_counts=()
while [ $# -gt 0 ] && [ "$1" = "--threads" ]; do
  [ $# -ge 2 ] || { echo "$0: --threads needs a count" >&2; exit 2; }
  thread_counts+=("$2")
  shift 2
done
[ $# -ge 3 ] || { echo "usage: $0 [--threads N]... REFERENCE_CLI CANDIDATE_CLI INPUT.bmp..." >&2; exit 2; }
ref=$1
new=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ref" "$work/new"

settings=(
  ""
  "--dither"
  "--bits 4"
  "--bits 4 --dither"
  "--precision 4"
  "--precision 5 --dither"
  "--precision 6"
  "--precision 8"
  "--precision 8 --dither"
  "--precision 4 --dither --bits 4"
  "--colors 1"
  "--colors 1 --dither"
  "--colors 16"
  "--colors 16 --dither"
  "--colors 100 --precision 6 --dither"
  "--preset ff0000 --preset 00ff00 --preset 123456"
  "--preset ff0000 --system-colours --dither"
  "--system-colours --bits 4"
  "--memsize 32 --precision 8"
  "--memsize 64 --precision 8 --dither"
  "--memsize 4 --precision 5"
)

compared=0
ext=${HUETRIM_IDENTITY_EXT:-bmp}
new_args=()  # the candidate's extra arguments (--threads N)
# check NAME ARGS...: runs both programs with ARGS where OUT stands for the
# output path, then compares status and output.
check() {
  local name=$1
  shift
  local rs=0 ns=0
  [ -e "$work/ref/$name.status" ] || { "$ref" "${@//OUT/$work/ref/$name}" >/dev/null 2>&1 || rs=$?; echo "$rs" >"$work/ref/$name.status"; }
  rs=$(cat "$work/ref/$name.status")
  rm -f "$work/new/$name"
  "$new" "${@//OUT/$work/new/$name}" ${new_args[@]+"${new_args[@]}"} >/dev/null 2>&1 || ns=$?
  if [ "$rs" != "$ns" ]; then
    echo "DIFFERENT exit status $rs / $ns: $*" >&2
    exit 1
  fi
  if [ -e "$work/ref/$name" ] || [ -e "$work/new/$name" ]; then
    if ! cmp -s "$work/ref/$name" "$work/new/$name"; then
      echo "DIFFERENT output: $*" >&2
      exit 1
    fi
    compared=$((compared + 1))
  fi
}

run_matrix() {
for input in "$@"; do
  base=$(basename "$input" .bmp)
  for i in "${!settings[@]}"; do
    # shellcheck disable=SC2086
    check "$base-$i.$ext" reduce "$input" OUT ${settings[$i]}
  done
done

# One palette for all inputs, with and without dithering.
for flags in "" "--dither" "--bits 4 --precision 6"; do
  tag=shared$(echo "$flags" | tr -d ' -')
  mkdir -p "$work/ref/$tag" "$work/new/$tag"
  rs=0 ns=0
  if [ -e "$work/ref/$tag.status" ]; then
    rs=$(cat "$work/ref/$tag.status")
  else
    # shellcheck disable=SC2086
    "$ref" reduce --shared-palette --out-dir "$work/ref/$tag" $flags "$@" >/dev/null 2>&1 || rs=$?
    echo "$rs" >"$work/ref/$tag.status"
  fi
  rm -rf "${work:?}/new/$tag" && mkdir -p "$work/new/$tag"
  # shellcheck disable=SC2086
  "$new" reduce --shared-palette --out-dir "$work/new/$tag" $flags ${new_args[@]+"${new_args[@]}"} "$@" >/dev/null 2>&1 || ns=$?
  [ "$rs" = "$ns" ] || { echo "DIFFERENT exit status $rs / $ns: shared $flags" >&2; exit 1; }
  for f in "$work/ref/$tag"/*; do
    [ -e "$f" ] || continue
    cmp -s "$f" "$work/new/$tag/$(basename "$f")" || { echo "DIFFERENT output: shared $flags $(basename "$f")" >&2; exit 1; }
    compared=$((compared + 1))
  done
done
}

if [ ${#thread_counts[@]} -eq 0 ]; then
  run_matrix "$@"
else
  for n in "${thread_counts[@]}"; do
    new_args=(--threads "$n")
    before=$compared
    run_matrix "$@"
    echo "--threads $n: $((compared - before)) output files identical"
  done
fi
echo "identical: $compared output files"
