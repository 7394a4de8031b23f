#!/usr/bin/env bash
# Times `huetrim-cli convert` (release build) on a 24-bit bitmap of
# 5120 x 2880 pixels against `cat IN > OUT` on the same file, RUNS times each
# (default 7), and prints the medians and their ratio.
#   bench/bmp_convert.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-7}
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUETRIM_TESTS=OFF -DHUETRIM_BENCH=ON >/dev/null
cmake --build "$build" --target huetrim-cli huetrim-make-picture >/dev/null

work="$build/bmp_convert"
mkdir -p "$work"
in="$work/picture-5120x2880.bmp"
[ -f "$in" ] || "$build/bin/huetrim-make-picture" 5120 2880 "$in"
echo "input: $in ($(stat -c %s "$in") bytes)"

# Wall time of one run of the command in microseconds.
time_us() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

# Median of the numbers on standard input, in milliseconds.
median_ms() {
  sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f", m/1000}'
}

copy() { cat "$in" >"$work/copy.bmp"; }
convert() { "$build/bin/huetrim-cli" convert "$in" "$work/converted.bmp"; }

copy
convert  # warm the page cache and check that it works
cmp -s "$in" "$work/converted.bmp" || echo "note: the converted file differs from the input" >&2

# The two alternate, so a change in the machine's load falls on both alike.
cat_times=()
cli_times=()
for ((i = 0; i < runs; i++)); do
  cat_times+=("$(time_us copy)")
  cli_times+=("$(time_us convert)")
done
cat_ms=$(printf '%s\n' "${cat_times[@]}" | median_ms)
cli_ms=$(printf '%s\n' "${cli_times[@]}" | median_ms)
echo "cat IN > OUT:              ${cat_ms} ms (median of $runs)"
echo "huetrim-cli convert IN OUT: ${cli_ms} ms (median of $runs)"
awk -v a="$cli_ms" -v b="$cat_ms" 'BEGIN {printf "ratio convert / cat:        %.2f (goal: at most 3)\n", a / b}'
rm -f "$work/copy.bmp" "$work/converted.bmp"
