#!/usr/bin/env bash
# Times `huetrim-cli convert IN.bmp OUT.bmp` (release build) on 24-bit bitmaps
# of 2560 x 1600 (4 MP) and 10240 x 6400 (65 MP) against two floors, side by
# side in one run, and prints the best wall times, the peak memory and the
# ratios:
#   cat IN > OUT              the plain copy
#   cat IN > OUT; sync OUT    the same copy flushed to the disk, as a save that
#                             replaces a file is (convert writes a new file,
#                             flushes it and renames it over OUT)
# in two cases: "replace", where OUT exists (convert flushes before the
# rename), and "new", where OUT is removed (untimed) before every run of cat
# and convert alike (convert renames the new file into place without waiting
# for the disk). The runs alternate, so a change in the machine's load falls
# on all alike.
#
#   bench/bmp_convert.sh [RUNS] [OUT_DIR]
#
# RUNS defaults to 9. OUT_DIR (default: a folder in build/bench) is where the
# copies and the converted files are written; on a tmpfs such as /dev/shm
# the flush costs nothing and the ratio shows the work of the program alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-9}
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUETRIM_TESTS=OFF -DHUETRIM_BENCH=ON >/dev/null
cmake --build "$build" --target huetrim-cli huetrim-make-picture >/dev/null
command -v /usr/bin/time >/dev/null || { echo "bmp_convert: /usr/bin/time is missing" >&2; exit 1; }

work="$build/bmp_convert"
mkdir -p "$work"
out_dir=${2:-$work}
mkdir -p "$out_dir"
cli="$build/bin/huetrim-cli"

# Wall time of one run of the command in microseconds (bash's own clock: no
# process is started to read it).
time_us() {
  local start end
  start=${EPOCHREALTIME/./}
  "$@"
  end=${EPOCHREALTIME/./}
  echo $((end - start))
}
best_ms() { sort -n | head -n 1 | awk '{printf "%.1f", $1 / 1000}'; }
peak_mib() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1
  awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' "$work/time.txt"
}

copy() { cat "$in" >"$out_dir/copy.bmp"; }
copy_flushed() {
  cat "$in" >"$out_dir/copy.bmp"
  sync "$out_dir/copy.bmp"
}
convert() { "$cli" convert "$in" "$out_dir/converted.bmp"; }
copy_new() { cat "$in" >"$out_dir/new-copy.bmp"; }
convert_new() { "$cli" convert "$in" "$out_dir/new-converted.bmp"; }

echo "output folder: $out_dir ($(df --output=fstype "$out_dir" | tail -n 1)); best of $runs runs"
printf '%-12s %-8s %10s %12s %10s %11s %13s %13s\n' "picture" "case" "MiB" "cat ms" "cat+sync" "convert ms" "/ cat" \
  "/ cat+sync"
for size in 2560x1600 10240x6400; do
  in="$work/picture-$size.bmp"
  [ -f "$in" ] || "$build/bin/huetrim-make-picture" "${size%x*}" "${size#*x}" "$in"
  copy
  convert # warm the page cache and check that it works
  cmp -s "$in" "$out_dir/converted.bmp" || echo "note: the converted file differs from the input" >&2
  cat_times=()
  sync_times=()
  cli_times=()
  new_cat_times=()
  new_cli_times=()
  for ((i = 0; i < runs; i++)); do
    cat_times+=("$(time_us copy)")
    sync_times+=("$(time_us copy_flushed)")
    cli_times+=("$(time_us convert)")
    rm -f "$out_dir/new-copy.bmp" "$out_dir/new-converted.bmp"
    new_cat_times+=("$(time_us copy_new)")
    rm -f "$out_dir/new-copy.bmp"
    new_cli_times+=("$(time_us convert_new)")
    rm -f "$out_dir/new-converted.bmp"
  done
  cat_ms=$(printf '%s\n' "${cat_times[@]}" | best_ms)
  sync_ms=$(printf '%s\n' "${sync_times[@]}" | best_ms)
  cli_ms=$(printf '%s\n' "${cli_times[@]}" | best_ms)
  new_cat_ms=$(printf '%s\n' "${new_cat_times[@]}" | best_ms)
  new_cli_ms=$(printf '%s\n' "${new_cli_times[@]}" | best_ms)
  mib=$(awk -v b="$(stat -c %s "$in")" 'BEGIN {printf "%.1f", b / 1048576}')
  printf '%-12s %-8s %10s %12s %10s %11s %13s %13s\n' "$size" replace "$mib" "$cat_ms" "$sync_ms" "$cli_ms" \
    "$(awk -v a="$cli_ms" -v b="$cat_ms" 'BEGIN {printf "%.2f", a / b}')" \
    "$(awk -v a="$cli_ms" -v b="$sync_ms" 'BEGIN {printf "%.2f", a / b}')"
  printf '%-12s %-8s %10s %12s %10s %11s %13s %13s\n' "$size" new "$mib" "$new_cat_ms" "-" "$new_cli_ms" \
    "$(awk -v a="$new_cli_ms" -v b="$new_cat_ms" 'BEGIN {printf "%.2f", a / b}')" "-"
  echo "  peak memory: convert $(peak_mib "$cli" convert "$in" "$out_dir/converted.bmp") MiB" \
    "(file $mib MiB; goal: at most the file + 10 MB), cat $(peak_mib cat "$in") MiB"
done
echo "goal: convert at most 1.3 x cat"
rm -f "$out_dir/copy.bmp" "$out_dir/converted.bmp" "$out_dir/new-copy.bmp" "$out_dir/new-converted.bmp"
