#!/usr/bin/env bash
# Makes docs/images/quality-options.png, the README's picture of the quality
# options: a 200 x 150 part of the sample picture reduced to 16 colours four
# ways, beside the original: the default engine, the refined palette, the
# ordered dither, and the refined palette with error diffusion. Needs the
# release build of huetrim-cli (built here) and ImageMagick's convert.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
command -v /usr/bin/convert >/dev/null || { echo "quality_picture: /usr/bin/convert is missing" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUETRIM_TESTS=OFF >/dev/null
cmake --build "$build" -j6 --target huetrim-cli >/dev/null
cli="$build/bin/huetrim-cli"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sample="$root/resources/sample.bmp"
"$cli" reduce "$sample" "$work/default.bmp" --colors 16 --bits 4
"$cli" reduce "$sample" "$work/refined.bmp" --colors 16 --bits 4 --refine --precision 8
"$cli" reduce "$sample" "$work/ordered.bmp" --colors 16 --bits 4 --dither
"$cli" reduce "$sample" "$work/diffused.bmp" --colors 16 --bits 4 --refine --precision 8 --dither=diffusion
/usr/bin/convert "$sample" "$work/default.bmp" "$work/refined.bmp" "$work/ordered.bmp" "$work/diffused.bmp" \
  -crop 200x150+100+75 +repage -bordercolor white -border 4 +append -strip PNG24:"$root/docs/images/quality-options.png"
echo "docs/images/quality-options.png"
