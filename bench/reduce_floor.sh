#!/usr/bin/env bash
# Whole-process reduction to 256 colours against the copy floor, side by side
# in one run: `huetrim-cli reduce IN.bmp OUT.bmp` (plain and --dither) against
# `cat IN.bmp > OUT.bmp` of the same file, at 2560 x 1600 (the photograph)
# and 10240 x 6400 (the photograph enlarged four times), and the same with
# --threads 1. Prints the best wall time of each and the ratio to cat.
#
# Two cases, each against cat in the same case: "replace", where OUT exists
# (from the second round on), which a save flushes to the disk before it
# renames the new file over the old one; and "new", where OUT does not exist
# before the command (removed untimed before each run), which a save does
# not wait for.
#
# With HUETRIM_REFERENCE_CLI naming another build (an older one), its reduce
# is timed in the same rounds, to compare with --threads 1.
#
# Goals: 2560 x 1600 plain <= 2.0 x cat, dithered <= 2.3 x; 10240 x 6400
# <= 1.5 x cat. Exit status 1 when a goal is not met.
#
# Usage: bench/reduce_floor.sh [RUNS]   (default 9 rounds; see floor_common.sh)
set -euo pipefail
source "$(dirname "$0")/floor_common.sh"
runs=${1:-9}

floor_bitmaps

status=0
printf '%-12s %-8s %-26s %10s %8s %6s\n' "picture" "case" "command" "best ms" "x cat" "goal"
for size in 4mp 65mp; do
  in=$work/$size.bmp
  r=$runs
  [ "$size" = 65mp ] && r=$(((runs + 1) / 2))
  reference=()
  if [ -n "${HUETRIM_REFERENCE_CLI:-}" ]; then
    reference=(-- ref "$HUETRIM_REFERENCE_CLI" reduce "$in" "$work/ref.bmp"
      -- refd "$HUETRIM_REFERENCE_CLI" reduce "$in" "$work/refd.bmp" --dither)
  fi
  side_by_side "$r" \
    cat copy_floor "$in" "$work/cat.bmp" -- \
    plain "$cli" reduce "$in" "$work/out.bmp" -- \
    dither "$cli" reduce "$in" "$work/outd.bmp" --dither -- \
    catnew copy_floor "$in" "$work/new-cat.bmp" -- \
    plainnew "$cli" reduce "$in" "$work/new-out.bmp" -- \
    dithernew "$cli" reduce "$in" "$work/new-outd.bmp" --dither -- \
    plain1 "$cli" reduce "$in" "$work/out1.bmp" --threads 1 -- \
    dither1 "$cli" reduce "$in" "$work/outd1.bmp" --dither --threads 1 ${reference[@]+"${reference[@]}"}
  cmp -s "$work/out.bmp" "$work/out1.bmp" || { echo "$0: --threads changed the output" >&2; exit 1; }
  cmp -s "$work/outd.bmp" "$work/outd1.bmp" || { echo "$0: --threads changed the dithered output" >&2; exit 1; }
  label=$([ "$size" = 4mp ] && echo "2560x1600" || echo "10240x6400")
  # key:text:goal:floor
  entries=("cat:replace: cat > OUT::cat" "plain:replace: reduce:2.0:cat" "dither:replace: reduce --dither:2.3:cat"
    "plain1:replace: reduce --threads 1::cat" "dither1:replace: --dither --threads 1::cat")
  [ -n "${HUETRIM_REFERENCE_CLI:-}" ] && entries+=("ref:replace: reference reduce::cat"
    "refd:replace: reference --dither::cat")
  entries+=("catnew:new: cat > OUT::catnew" "plainnew:new: reduce:2.0:catnew" "dithernew:new: reduce --dither:2.3:catnew")
  for entry in "${entries[@]}"; do
    IFS=: read -r key case text goal floor <<<"$entry"
    [ "$size" = 65mp ] && [ -n "$goal" ] && goal=1.5
    verdict=""
    if [ -n "$goal" ]; then
      if meets "${best[$key]}" "${best[$floor]}" "$goal"; then verdict="<= $goal met"; else verdict="<= $goal NOT met"; status=1; fi
    fi
    printf '%-12s %-8s %-26s %10s %8s %s\n' "$label" "$case" "${text# }" "$(ms "${best[$key]}")" \
      "$(ratio "${best[$key]}" "${best[$floor]}")" "$verdict"
  done
done
exit $status
