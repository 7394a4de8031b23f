#!/usr/bin/env bash
# Times two builds of huetrim-cli on the same command, side by side in one run:
# the runs alternate (reference, candidate, reference, …) so that a change in
# the machine's load falls on both alike. Prints the best, the lower quartile
# and the median wall time of each, the peak memory of one more run of each (/usr/bin/time -v)
# and the ratios candidate / reference.
#
#   bench/cli_side_by_side.sh [-n RUNS] REFERENCE_CLI CANDIDATE_CLI ARGUMENTS...
#
# For example, a reduction with a build of main against this tree's release:
#   bench/cli_side_by_side.sh -n 21 main/build/bin/huetrim-cli build/release/bin/huetrim-cli \
#       reduce photo-2560x1600.bmp /tmp/out.bmp
set -euo pipefail
runs=15
if [ "${1:-}" = "-n" ]; then
  runs=$2
  shift 2
fi
[ $# -ge 3 ] || { sed -n '2,12p' "$0" >&2; exit 2; }
reference=$1
candidate=$2
shift 2
command -v /usr/bin/time >/dev/null || { echo "cli_side_by_side: /usr/bin/time is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Wall time of one run in microseconds (bash's own clock: no process is
# started to read it).
run_us() {
  local start end
  start=${EPOCHREALTIME/./}
  "$@" >/dev/null 2>"$work/err.txt" || {
    echo "cli_side_by_side: failed: $*" >&2
    cat "$work/err.txt" >&2
    exit 1
  }
  end=${EPOCHREALTIME/./}
  echo $((end - start))
}

"$reference" "$@" >/dev/null  # warm the page cache and check both work
"$candidate" "$@" >/dev/null
ref_times=()
cand_times=()
for ((i = 0; i < runs; i++)); do
  ref_times+=("$(run_us "$reference" "$@")")
  cand_times+=("$(run_us "$candidate" "$@")")
done

best() { printf '%s\n' "$@" | sort -n | head -n 1; }
# The run a quarter of the way up: steadier than the best under a varying load.
quartile() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 3) / 4)]}'; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2}'; }
peak_kb() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1
  awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt"
}

ref_best=$(best "${ref_times[@]}")
cand_best=$(best "${cand_times[@]}")
ref_median=$(median "${ref_times[@]}")
cand_median=$(median "${cand_times[@]}")
ref_quartile=$(quartile "${ref_times[@]}")
cand_quartile=$(quartile "${cand_times[@]}")
ref_peak=$(peak_kb "$reference" "$@")
cand_peak=$(peak_kb "$candidate" "$@")

echo "command: huetrim-cli $* ($runs runs each, alternating)"
ms() { awk -v t="$1" 'BEGIN {printf "%.2f", t / 1000}'; }
printf '%-10s %12s %12s %12s %12s\n' "" "best ms" "quartile ms" "median ms" "peak MiB"
printf '%-10s %12s %12s %12s %12.1f\n' reference "$(ms "$ref_best")" "$(ms "$ref_quartile")" "$(ms "$ref_median")" \
  "$(awk -v m="$ref_peak" 'BEGIN{print m/1024}')"
printf '%-10s %12s %12s %12s %12.1f\n' candidate "$(ms "$cand_best")" "$(ms "$cand_quartile")" "$(ms "$cand_median")" \
  "$(awk -v m="$cand_peak" 'BEGIN{print m/1024}')"
awk -v a="$cand_best" -v b="$ref_best" -v c="$cand_quartile" -v d="$ref_quartile" -v e="$cand_median" \
  -v f="$ref_median" 'BEGIN {printf "ratio candidate / reference: best %.3f, quartile %.3f, median %.3f\n", a / b, c / d, e / f}'
