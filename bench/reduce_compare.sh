#!/usr/bin/env bash
# Whole-process colour reduction of one real photograph (2560 x 1600) to 256
# colours, side by side in one run:
#   huetrim-cli reduce IN.bmp OUT.bmp            (release build, with and without --dither)
#   /usr/bin/convert IN.bmp +dither -colors 256 OUT.bmp   (Debian's ImageMagick)
#   pngquant --nofs 256 IN.png                   (from the same photo as PNG)
# and prints wall time, peak memory (/usr/bin/time -v) and the ratios.
#
# The photo comes from Debian's plasma-workspace-wallpapers package, fetched
# with apt-get download and unpacked with dpkg-deb -x in a temporary folder
# (nothing is installed, nothing is committed).
#
# Usage: bench/reduce_compare.sh [RUNS]   (default 5 runs each; the best counts)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-5}

for tool in /usr/bin/convert /usr/bin/pngquant /usr/bin/time apt-get dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "reduce_compare: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== release build"
build="$root/build-release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUETRIM_TESTS=OFF >/dev/null
ninja -C "$build" -j6 huetrim-cli >/dev/null
cli="$build/bin/huetrim-cli"

echo "== photograph"
(cd "$work" && apt-get download plasma-workspace-wallpapers >/dev/null)
dpkg-deb -x "$work"/plasma-workspace-wallpapers_*.deb "$work/pkg"
photo=""
for name in ColorfulCups Autumn FallenLeaf Path BytheWater; do
  candidate="$work/pkg/usr/share/wallpapers/$name/contents/images/2560x1600.jpg"
  if [ -f "$candidate" ]; then
    photo=$candidate
    break
  fi
done
[ -n "$photo" ] || photo=$(find "$work/pkg" -name '2560x1600.jpg' | head -n 1)
[ -n "$photo" ] || { echo "reduce_compare: no 2560x1600 photograph in the package" >&2; exit 1; }
echo "${photo#"$work/pkg"}"
/usr/bin/convert "$photo" -type TrueColor BMP3:"$work/in.bmp"
/usr/bin/convert "$photo" PNG24:"$work/in.png"

# Runs a command $runs times; prints the best wall time in microseconds (the
# shell's own clock, no extra process in the measured span) and the peak
# resident size in KB of one more run under /usr/bin/time -v.
measure() {
  local best="" t
  local TIMEFORMAT=%6R
  for ((i = 0; i < runs; i++)); do
    { time "$@" >/dev/null 2>"$work/err.txt"; } 2>"$work/wall.txt" || {
      echo "reduce_compare: failed: $*" >&2
      cat "$work/err.txt" >&2
      exit 1
    }
    t=$(awk '{ printf "%d", $1 * 1000000 }' "$work/wall.txt")
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1
  echo "$best $(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")"
}

echo "== timing ($runs runs each, best wall time; peak memory of one more run)"
read -r ours_t ours_m < <(measure "$cli" reduce "$work/in.bmp" "$work/ours.bmp")
read -r oursd_t oursd_m < <(measure "$cli" reduce "$work/in.bmp" "$work/ours_dither.bmp" --dither)
read -r im_t im_m < <(measure /usr/bin/convert "$work/in.bmp" +dither -colors 256 "$work/im.bmp")
read -r pq_t pq_m < <(measure /usr/bin/pngquant --nofs --force --output "$work/pq.png" 256 "$work/in.png")

ms() { awk -v t="$1" 'BEGIN { printf "%9.1f ms", t / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%6.1f x", a / b }'; }
printf '%-40s %12s %10s %14s %14s\n' "command" "time" "peak MB" "vs ours" "vs ours dither"
row() {
  printf '%-40s %12s %10.1f %14s %14s\n' "$1" "$(ms "$2")" "$(awk -v m="$3" 'BEGIN { print m / 1024 }')" \
    "$(ratio "$2" "$ours_t")" "$(ratio "$2" "$oursd_t")"
}
row "huetrim-cli reduce" "$ours_t" "$ours_m"
row "huetrim-cli reduce --dither" "$oursd_t" "$oursd_m"
row "convert +dither -colors 256" "$im_t" "$im_m"
row "pngquant --nofs 256" "$pq_t" "$pq_m"

# Memory goal: the input and output images, twice the 4096 KB budget, 16 MB.
in_bytes=$(stat -c %s "$work/in.bmp")
out_bytes=$(stat -c %s "$work/ours.bmp")
limit_kb=$(((in_bytes + out_bytes) / 1024 + 2 * 4096 + 16 * 1024))
echo
echo "goals: time at most 1/15 of ImageMagick's; peak memory at most $((limit_kb / 1024)) MB"
status=0
for pair in "plain:$ours_t:$ours_m" "dither:$oursd_t:$oursd_m"; do
  IFS=: read -r label t m <<<"$pair"
  speed=$(awk -v a="$im_t" -v b="$t" 'BEGIN { printf "%.1f", a / b }')
  verdict="met"
  if awk -v a="$im_t" -v b="$t" 'BEGIN { exit !(a / b < 15) }'; then verdict="NOT met"; status=1; fi
  mem="met"
  if [ "$m" -gt "$limit_kb" ]; then mem="NOT met"; status=1; fi
  echo "  $label: ImageMagick / ours = $speed (time goal $verdict), peak $((m / 1024)) MB (memory goal $mem)"
done
exit $status
