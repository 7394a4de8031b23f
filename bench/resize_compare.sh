#!/usr/bin/env bash
# Quality resize of a 5120 × 2880 photo to 50 % and to 150 %: huetrim-cli
# against ImageMagick's triangle filter on the same 24-bit bitmap, each run
# end to end (read, resize, write), best of RUNS runs. Prints the times and
# how many times faster huetrim-cli is.
#
# The photo is a wallpaper from Debian's plasma-workspace-wallpapers package,
# fetched with apt-get download into a temporary folder and scaled to
# 5120 × 2880 by ImageMagick. Needs root or sudo to install ImageMagick when it
# is missing. KEEP_PHOTO=FILE keeps the bitmap; PHOTO_BMP=FILE uses it again
# instead of fetching.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${RUNS:-5}
package=${WALLPAPER_PACKAGE:-plasma-workspace-wallpapers}

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
if [ ! -x /usr/bin/convert ]; then
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends imagemagick >/dev/null
fi
magick=/usr/bin/convert

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== building huetrim-cli (Release)"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUETRIM_TESTS=OFF >/dev/null
cmake --build build/bench --target huetrim-cli -- -j6 >/dev/null
cli=$root/build/bench/bin/huetrim-cli

if [ -n "${PHOTO_BMP:-}" ]; then
  # A bitmap made by an earlier run (see KEEP_PHOTO).
  cp "$PHOTO_BMP" "$work/photo.bmp"
else
  echo "== fetching a photo from $package"
  (cd "$work" && apt-get download -qq "$package" >/dev/null && dpkg-deb -x ./*.deb extracted)
  # The largest picture in the package, preferring one made for 5120 × 2880.
  photo=$(find "$work/extracted" -type f -path '*5120x2880*' \( -name '*.jpg' -o -name '*.png' \) | head -n 1)
  if [ -z "$photo" ]; then
    photo=$(find "$work/extracted" -type f \( -name '*.jpg' -o -name '*.png' \) -printf '%s %p\n' | sort -n | tail -n 1 | cut -d' ' -f2-)
  fi
  [ -n "$photo" ] || { echo "no picture found in $package" >&2; exit 1; }
  echo "   $photo"
  "$magick" "$photo" -alpha off -resize '5120x2880!' -type TrueColor "BMP3:$work/photo.bmp"
fi
if [ -n "${KEEP_PHOTO:-}" ]; then
  cp "$work/photo.bmp" "$KEEP_PHOTO"
fi
"$root/build/bench/bin/huetrim-cli" info "$work/photo.bmp" | head -n 4

# Best wall-clock time of a command over $runs runs, in seconds.
best() {
  local best_ns="" start end ns
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    ns=$((end - start))
    if [ -z "$best_ns" ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
  done
  awk -v ns="$best_ns" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

threads=$("$magick" -list resource 2>/dev/null | awk '/Thread/ { print $2 }')
printf '\n%-8s %12s %14s %16s %10s %12s\n' "scale" "huetrim-cli" "IM (${threads:-?} thr)" "IM (1 thread)" "ratio" "ratio (1 thr)"
for percent in 50 150; do
  ours=$(best "$cli" resize "$work/photo.bmp" "$work/ours.bmp" --method quality --percent "$percent")
  theirs=$(best "$magick" "$work/photo.bmp" -filter Triangle -resize "$percent%" "BMP3:$work/theirs.bmp")
  single=$(best "$magick" -limit thread 1 "$work/photo.bmp" -filter Triangle -resize "$percent%" "BMP3:$work/theirs.bmp")
  printf '%-8s %11ss %13ss %15ss %9.2fx %11.2fx\n' "$percent%" "$ours" "$theirs" "$single" \
    "$(awk -v a="$theirs" -v b="$ours" 'BEGIN { print a / b }')" \
    "$(awk -v a="$single" -v b="$ours" 'BEGIN { print a / b }')"
done
