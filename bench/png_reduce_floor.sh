#!/usr/bin/env bash
# A PNG photograph (2560 x 1600) reduced to 256 colours, side by side in one
# run: `huetrim-cli reduce IN.png OUT.bmp` (the PNG import plug-in reads it)
# against `pngquant --speed 3 256 IN.png`, and the same reduction saved as a
# palette PNG (`huetrim-cli reduce IN.png OUT.png`, save type 9, pngquant's
# kind of output). Each of ours runs twice: replacing the output of the round
# before (which our save flushes to the disk before the rename, so that the
# old file survives any failure) and writing a new file (no flush needed).
# Prints the best wall time of each and the ratio. Goal: ours <= 1/40 of
# pngquant's time, BMP and PNG out; exit status 1 when the replacing runs do
# not meet it. With HUETRIM_REFERENCE_CLI naming another build (an older
# one), its BMP-out reduce runs in the same rounds and gets rows of its own.
#
# Usage: bench/png_reduce_floor.sh [RUNS]   (default 5 rounds; see floor_common.sh)
set -euo pipefail
source "$(dirname "$0")/floor_common.sh"
runs=${1:-5}
command -v pngquant >/dev/null || { echo "$0: pngquant is missing (scripts/install-deps installs it)" >&2; exit 1; }

photo=$(photo_jpeg)
/usr/bin/convert "$photo" PNG24:"$work/in.png"
reference=()
if [ -n "${HUETRIM_REFERENCE_CLI:-}" ]; then
  reference=(-- ref "$HUETRIM_REFERENCE_CLI" reduce "$work/in.png" "$work/ref.bmp"
    -- refnew "$HUETRIM_REFERENCE_CLI" reduce "$work/in.png" "$work/new-ref.bmp")
fi
side_by_side "$runs" \
  pngquant pngquant --speed 3 --force --output "$work/pq.png" 256 "$work/in.png" -- \
  ours "$cli" reduce "$work/in.png" "$work/out.bmp" -- \
  ours1 "$cli" reduce "$work/in.png" "$work/out1.bmp" --threads 1 -- \
  ourspng "$cli" reduce "$work/in.png" "$work/out.png" -- \
  oursnew "$cli" reduce "$work/in.png" "$work/new-out.bmp" -- \
  ourspngnew "$cli" reduce "$work/in.png" "$work/new-out.png" ${reference[@]+"${reference[@]}"}
cmp -s "$work/out.bmp" "$work/out1.bmp" || { echo "$0: --threads changed the output" >&2; exit 1; }
row() { printf '%-40s %10s %14s\n' "$1" "$(ms "${best[$2]}")" "$(ratio "${best[pngquant]}" "${best[$2]}")"; }
printf '%-40s %10s %14s\n' "command" "best ms" "pngquant / it"
printf '%-40s %10s %14s\n' "pngquant --speed 3 256 in.png" "$(ms "${best[pngquant]}")" "1.00"
row "huetrim-cli reduce in.png out.bmp" ours
row "  the same with --threads 1" ours1
row "huetrim-cli reduce in.png out.png" ourspng
row "  out.bmp as a new file" oursnew
row "  out.png as a new file" ourspngnew
if [ -n "${HUETRIM_REFERENCE_CLI:-}" ]; then
  row "reference: reduce in.png out.bmp" ref
  row "  out.bmp as a new file" refnew
fi
goal() {
  if meets "${best[$2]}" "${best[pngquant]}" 0.025 && meets "${best[$3]}" "${best[pngquant]}" 0.025; then
    echo "goal ($1): at most 1/40 of pngquant's time: met"
  else
    echo "goal ($1): at most 1/40 of pngquant's time: NOT met"
    return 1
  fi
}
goal "new files" oursnew ourspngnew || true
goal "replacing the files" ours ourspng
