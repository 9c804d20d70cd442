#!/usr/bin/env bash
# Converts a generated 200-page Word document to Markdown with to_markdown and with pandoc, and
# prints both times and their ratio. The target is at least 10 times faster than pandoc; the
# script exits with 1 below it.
#
#   bench/docx/run.sh [PAGES]
#
# Installs pandoc from Debian's packages when missing (the build never needs it) and builds the
# benchmark in release mode in build-docx-bench.
set -euo pipefail
cd "$(dirname "$0")/../.."
pages="${1:-200}"
runs=20
target=10

if ! command -v pandoc >/dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends pandoc
fi

build=build-docx-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARDELIN_BENCH=ON \
  -DVARDELIN_TESTS=OFF >/dev/null
cmake --build "$build" --target docx_bench -j2 >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
doc="$work/long.docx"
python3 bench/docx/make_long_docx.py "$doc" "$pages"
echo "document: $pages pages, $(stat -c %s "$doc") bytes"

ours="$("$build/bench/docx/docx_bench" "$doc" "$runs")"
echo "$ours"
ours_line="$(head -1 <<<"$ours")"
ours_ms="$(sed -E 's/^to_markdown: ([0-9.]+) ms.*/\1/' <<<"$ours_line")"

pandoc_times=()
for _ in 1 2 3; do
  start=$(date +%s%N)
  pandoc -f docx -t markdown -o "$work/pandoc.md" "$doc"
  end=$(date +%s%N)
  pandoc_times+=("$(( (end - start) / 1000 ))")
done
pandoc_ms="$(printf '%s\n' "${pandoc_times[@]}" | sort -n | sed -n 2p | awk '{printf "%.1f", $1 / 1000}')"
echo "pandoc $(pandoc --version | head -1 | cut -d' ' -f2): $pandoc_ms ms (median of 3)"

ratio="$(awk -v p="$pandoc_ms" -v o="$ours_ms" 'BEGIN {printf "%.1f", p / o}')"
echo "to_markdown is ${ratio}x faster than pandoc (target: ${target}x)"
awk -v r="$ratio" -v t="$target" 'BEGIN {exit !(r >= t)}'
