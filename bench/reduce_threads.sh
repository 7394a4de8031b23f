#!/usr/bin/env bash
# How `huetrim-cli reduce` scales with --threads: 1, 2, 4, 8 and the cores
# available (at most 16) at 2560 x 1600 and 10240 x 6400, plain and dithered,
# side by side in one run. Prints the best wall time for each count, the
# speed-up over one thread and the ratio to `cat IN > OUT`; checks that every
# count writes the same bytes.
#
# Usage: bench/reduce_threads.sh [RUNS]   (default 7 rounds; see floor_common.sh)
set -euo pipefail
source "$(dirname "$0")/floor_common.sh"
runs=${1:-7}

floor_bitmaps
cores=$(nproc)
[ "$cores" -gt 16 ] && cores=16
counts=(1 2 4 8)
[ "$cores" -gt 8 ] && counts+=("$cores")

for size in 4mp 65mp; do
  in=$work/$size.bmp
  r=$runs
  [ "$size" = 65mp ] && r=$(((runs + 1) / 2))
  for flags in "" "--dither"; do
    args=(cat copy_floor "$in" "$work/cat.bmp" --)
    for n in "${counts[@]}"; do
      # shellcheck disable=SC2206
      args+=("t$n" "$cli" reduce "$in" "$work/out$n.bmp" --threads "$n" $flags --)
    done
    side_by_side "$r" "${args[@]}"
    for n in "${counts[@]}"; do
      cmp -s "$work/out1.bmp" "$work/out$n.bmp" || { echo "$0: --threads $n changed the output" >&2; exit 1; }
    done
    echo "== $([ "$size" = 4mp ] && echo "2560x1600" || echo "10240x6400") ${flags:-plain}: cat $(ms "${best[cat]}") ms"
    printf '%8s %10s %10s %8s\n' "threads" "best ms" "speed-up" "x cat"
    for n in "${counts[@]}"; do
      printf '%8s %10s %10s %8s\n' "$n" "$(ms "${best[t$n]}")" "$(ratio "${best[t1]}" "${best[t$n]}")" \
        "$(ratio "${best[t$n]}" "${best[cat]}")"
    done
  done
done
