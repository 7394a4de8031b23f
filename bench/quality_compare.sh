#!/usr/bin/env bash
# Picture quality and whole-process time of colour reduction on real
# photographs (2560 x 1600), side by side in one run:
#   huetrim-cli reduce IN.bmp OUT.bmp [--refine --precision 8] [--dither=diffusion]   (release build)
#   pngquant --nofs --speed 3 N IN.png, and pngquant N IN.png (its default: dithered)
#   convert IN.bmp +dither -colors N OUT.bmp, and convert IN.bmp -colors N OUT.bmp (dithered)
# at 256 colours (and 16 colours for ours refined, pngquant and ImageMagick
# undithered). Every result is measured against the photo by our own metric
# tool, bench/quality_metric.cpp: PSNR, mean CIEDE2000 and mean CIEDE2000
# after a Gaussian blur of sigma 1.5 px (what dithering looks like from a
# viewing distance). Times are the best wall time of RUNS runs of the whole
# process, the tools run one after another on the same input.
#
# The photos come from Debian's plasma-workspace-wallpapers package, fetched
# with apt-get download and unpacked with dpkg-deb -x in a temporary folder
# (nothing is installed, nothing is committed); /usr/bin/convert (ImageMagick)
# turns them into the BMP, PNG and PPM inputs.
#
# Usage: bench/quality_compare.sh [RUNS] [PHOTO...]   (default 3 runs; the ten photos below)
# Prints one table per photo, the means, and which goals are met; exit
# status 1 when a goal is not met.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-3}
shift || true
photos=("$@")
if [ ${#photos[@]} -eq 0 ]; then
  photos=(Autumn BytheWater ColdRipple ColorfulCups DarkestHour EveningGlow FallenLeaf Grey OneStandsOut Path)
fi

for tool in /usr/bin/convert /usr/bin/pngquant apt-get dpkg-deb c++; do
  command -v "$tool" >/dev/null || { echo "quality_compare: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== release build and metric tool"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUETRIM_TESTS=OFF >/dev/null
cmake --build "$build" -j6 --target huetrim-cli >/dev/null
cli="$build/bin/huetrim-cli"
metric="$work/quality_metric"
c++ -O2 -std=c++20 -pthread -o "$metric" "$root/bench/quality_metric.cpp"

echo "== photographs"
(cd "$work" && apt-get download plasma-workspace-wallpapers >/dev/null 2>&1)
dpkg-deb -x "$work"/plasma-workspace-wallpapers_*.deb "$work/pkg"

# best_time CMD...: runs CMD $runs times, prints the best wall time in ms.
best_time() {
  local best="" t
  local TIMEFORMAT=%6R
  for ((i = 0; i < runs; i++)); do
    { time "$@" >/dev/null 2>"$work/err.txt"; } 2>"$work/wall.txt" || {
      echo "quality_compare: failed: $*" >&2
      cat "$work/err.txt" >&2
      exit 1
    }
    t=$(awk '{ printf "%d", $1 * 1000000 }' "$work/wall.txt")
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  awk -v t="$best" 'BEGIN { printf "%.1f", t / 1000 }'
}

# The rows of one photo's table: label and the command; OUT is replaced by
# the output file (BMP for ours and ImageMagick, PNG for pngquant).
labels=(
  "ours 256"
  "ours 256 refined (precision 8)"
  "ours 256 diffused"
  "ours 256 refined+diffused (p 8)"
  "pngquant 256 --nofs --speed 3"
  "pngquant 256 (dithered)"
  "ImageMagick 256 +dither"
  "ImageMagick 256 (dithered)"
  "ours 16 refined"
  "pngquant 16 --nofs --speed 3"
  "ImageMagick 16 +dither"
  "ours 256 refined (precision 7)"
)
command_of() {
  local i=$1 bmp=$2 png=$3 out=$4
  case $i in
    0) echo "$cli reduce $bmp $out.bmp" ;;
    1) echo "$cli reduce $bmp $out.bmp --refine --precision 8" ;;
    2) echo "$cli reduce $bmp $out.bmp --dither=diffusion" ;;
    3) echo "$cli reduce $bmp $out.bmp --refine --precision 8 --dither=diffusion" ;;
    4) echo "/usr/bin/pngquant --nofs --speed 3 --force --output $out.png 256 $png" ;;
    5) echo "/usr/bin/pngquant --force --output $out.png 256 $png" ;;
    6) echo "/usr/bin/convert $bmp +dither -colors 256 $out.bmp" ;;
    7) echo "/usr/bin/convert $bmp -colors 256 $out.bmp" ;;
    8) echo "$cli reduce $bmp $out.bmp --refine --precision 8 --colors 16 --bits 4" ;;
    11) echo "$cli reduce $bmp $out.bmp --refine" ;;
    9) echo "/usr/bin/pngquant --nofs --speed 3 --force --output $out.png 16 $png" ;;
    10) echo "/usr/bin/convert $bmp +dither -colors 16 $out.bmp" ;;
  esac
}

declare -A psnr de blurred ms
status=0
for name in "${photos[@]}"; do
  jpg=$(find "$work/pkg" -path "*/$name/contents/images/2560x1600.jpg" | head -n 1)
  [ -n "$jpg" ] || { echo "quality_compare: no 2560x1600 photo $name in the package" >&2; exit 1; }
  bmp="$work/$name.bmp"
  png="$work/$name.png"
  /usr/bin/convert "$jpg" -type TrueColor BMP3:"$bmp"
  /usr/bin/convert "$jpg" PNG24:"$png"
  /usr/bin/convert "$bmp" -depth 8 ppm:"$work/ref.ppm"
  echo
  echo "== $name ($runs runs each, best wall time)"
  printf '%-32s %8s %9s %9s %10s\n' "tool" "PSNR dB" "dE00" "blurred" "time ms"
  for i in "${!labels[@]}"; do
    out="$work/out$i"
    rm -f "$out.bmp" "$out.png"
    # shellcheck disable=SC2046
    t=$(best_time $(command_of "$i" "$bmp" "$png" "$out"))
    result=$out.bmp
    [ -f "$result" ] || result=$out.png
    /usr/bin/convert "$result" -depth 8 ppm:"$work/out.ppm"
    read -r _ p _ d _ b _ < <("$metric" "$work/ref.ppm" "$work/out.ppm")
    psnr[$name,$i]=$p
    de[$name,$i]=$d
    blurred[$name,$i]=$b
    ms[$name,$i]=$t
    printf '%-32s %8.2f %9.3f %9.3f %10.1f\n' "${labels[$i]}" "$p" "$d" "$b" "$t"
  done
done

mean() {  # mean ARRAY INDEX
  local -n values=$1
  local sum=0
  for name in "${photos[@]}"; do sum=$(awk -v s="$sum" -v v="${values[$name,$2]}" 'BEGIN { print s + v }'); done
  awk -v s="$sum" -v n="${#photos[@]}" 'BEGIN { printf "%.3f", s / n }'
}
echo
echo "== mean over ${#photos[@]} photos"
printf '%-32s %8s %9s %9s %10s\n' "tool" "PSNR dB" "dE00" "blurred" "time ms"
for i in "${!labels[@]}"; do
  printf '%-32s %8.2f %9.3f %9.3f %10.1f\n' "${labels[$i]}" "$(mean psnr "$i")" "$(mean de "$i")" \
    "$(mean blurred "$i")" "$(mean ms "$i")"
done

# goal LABEL CONDITION: prints the verdict of an awk condition.
goal() {
  if awk "BEGIN { exit !($2) }"; then
    echo "  met:     $1"
  else
    echo "  NOT met: $1"
    status=1
  fi
}
echo
echo "== goals"
for name in "${photos[@]}"; do
  goal "$name: 256 refined PSNR ${psnr[$name,1]} >= pngquant --nofs --speed 3 ${psnr[$name,4]}" \
    "${psnr[$name,1]} >= ${psnr[$name,4]}"
  goal "$name: 256 refined dE00 ${de[$name,1]} <= pngquant --nofs --speed 3 ${de[$name,4]}" \
    "${de[$name,1]} <= ${de[$name,4]}"
done
goal "16 refined mean dE00 $(mean de 8) <= pngquant's $(mean de 9)" "$(mean de 8) <= $(mean de 9)"
goal "refined+diffused mean blurred dE00 $(mean blurred 3) <= pngquant dithered $(mean blurred 5)" \
  "$(mean blurred 3) <= $(mean blurred 5)"
# pngquant dithers on the palette it has optimised, so the diffusion's goal
# compares it with ours on the refined palette (above). Diffusion on the
# default engine's palette, which stays as it is, is shown for reference only.
echo "  for reference: diffused on the default palette, mean blurred dE00 $(mean blurred 2)"
for name in "${photos[@]}"; do
  r=${ms[$name,1]}
  goal "$name: refined time $r ms <= 1/10 of pngquant --speed 3 (${ms[$name,4]} ms): ratio $(awk -v a="${ms[$name,4]}" -v b="$r" 'BEGIN { printf "%.1f", a / b }')" \
    "$r * 10 <= ${ms[$name,4]}"
  goal "$name: refined time $r ms <= 1/5 of ImageMagick (${ms[$name,6]} ms): ratio $(awk -v a="${ms[$name,6]}" -v b="$r" 'BEGIN { printf "%.1f", a / b }')" \
    "$r * 5 <= ${ms[$name,6]}"
  goal "$name: refined+diffused ${ms[$name,3]} ms within 1.5 x refined ($r ms): ratio $(awk -v a="${ms[$name,3]}" -v b="$r" 'BEGIN { printf "%.2f", a / b }')" \
    "${ms[$name,3]} <= 1.5 * $r"
done
exit $status
