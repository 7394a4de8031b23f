# Shared by the floor benchmarks (reduce_floor.sh, png_reduce_floor.sh,
# reduce_threads.sh): the program under test, the photograph and a timer.
# Sourced, not run.
#
# HUETRIM_CLI names the huetrim-cli to time (default: build/release/bin/
# huetrim-cli, built here when missing). The photograph is a 2560 x 1600
# wallpaper from Debian's plasma-workspace-wallpapers package, fetched with
# apt-get download into a temporary folder (nothing is installed or
# committed); HUETRIM_PHOTO names a JPEG or PNG to use instead.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in /usr/bin/convert /usr/bin/time cmp; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done

cli=${HUETRIM_CLI:-$root/build/release/bin/huetrim-cli}
if [ -z "${HUETRIM_CLI:-}" ] && [ ! -x "$cli" ]; then
  echo "== release build" >&2
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUETRIM_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" -j6 --target huetrim-cli spi_png >/dev/null
fi
[ -x "$cli" ] || { echo "$0: $cli is not a program" >&2; exit 1; }

# floor_bitmaps: writes the photograph as 24-bit bitmaps of 2560 x 1600
# ($work/4mp.bmp) and 10240 x 6400 ($work/65mp.bmp, enlarged four times).
floor_bitmaps() {
  local photo
  photo=$(photo_jpeg)
  /usr/bin/convert "$photo" -type TrueColor BMP3:"$work/4mp.bmp"
  /usr/bin/convert "$photo" -resize 10240x6400! -type TrueColor BMP3:"$work/65mp.bmp"
}

# photo_jpeg: prints the path of the 2560 x 1600 photograph.
photo_jpeg() {
  if [ -n "${HUETRIM_PHOTO:-}" ]; then
    echo "$HUETRIM_PHOTO"
    return
  fi
  (cd "$work" && apt-get download plasma-workspace-wallpapers >/dev/null 2>&1) ||
    { echo "$0: apt-get download plasma-workspace-wallpapers failed" >&2; exit 1; }
  dpkg-deb -x "$work"/plasma-workspace-wallpapers_*.deb "$work/pkg"
  local name
  for name in ColorfulCups Autumn FallenLeaf Path; do
    if [ -f "$work/pkg/usr/share/wallpapers/$name/contents/images/2560x1600.jpg" ]; then
      echo "$work/pkg/usr/share/wallpapers/$name/contents/images/2560x1600.jpg"
      return
    fi
  done
  find "$work/pkg" -name '2560x1600.jpg' | head -n 1
}

# best_of RUNS CMD...: the best wall time of RUNS runs in microseconds
# (bash's own microsecond clock, no extra process in the measured span;
# output to /dev/null, failures stop the script).
best_of() {
  local runs=$1 best="" t i start end
  shift
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>"$work/err.txt" || { echo "$0: failed: $*" >&2; cat "$work/err.txt" >&2; exit 1; }
    end=$EPOCHREALTIME
    t=$((10#${end//[.,]/} - 10#${start//[.,]/}))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

# side_by_side RUNS NAME1 CMD1 -- NAME2 CMD2 -- ...: runs the commands in
# turn, RUNS rounds, so that a busy machine slows them alike; leaves the best
# time of each in best[NAME] (microseconds). Files named $work/new-* are
# removed (untimed) before every command, so a command writing there always
# makes a new file, while other outputs are replaced from the second round.
# Before every command the output's file system is flushed (untimed): a
# command that truncates a file it replaces starts writing its data back as
# it closes it (ext4 does so for `cat IN > OUT`), and without the flush the
# next command's own wait for the disk would queue behind that.
declare -A best
side_by_side() {
  local runs=$1 round
  shift
  local -a names=() cmdlines=()
  local cmdline="" name=""
  for arg in "$@" --; do
    if [ -z "$name" ]; then
      name=$arg
    elif [ "$arg" = "--" ]; then
      names+=("$name")
      cmdlines+=("$cmdline")
      name=""
      cmdline=""
    else
      cmdline+=$(printf '%q ' "$arg")
    fi
  done
  for n in "${names[@]}"; do best[$n]=""; done
  for ((round = 0; round < runs; round++)); do
    for i in "${!names[@]}"; do
      local t
      rm -f "$work"/new-*
      sync -f "$work"
      t=$(eval "best_of 1 ${cmdlines[$i]}") || exit 1
      if [ -z "${best[${names[$i]}]}" ] || [ "$t" -lt "${best[${names[$i]}]}" ]; then best[${names[$i]}]=$t; fi
    done
  done
}

# The floor: a plain copy of the file, as `cat IN > OUT` in a shell.
copy_floor() { cat "$1" >"$2"; }

ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# meets A B LIMIT: true when A / B <= LIMIT.
meets() { awk -v a="$1" -v b="$2" -v l="$3" 'BEGIN { exit !(a / b <= l) }'; }
