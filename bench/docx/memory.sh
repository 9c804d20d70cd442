#!/usr/bin/env bash
# Prepares, one at a time, generated Word documents whose parts inflate to tens of megabytes and
# prints the peak memory of each preparation (/usr/bin/time -v) with the piece's outcome. The
# target is under 500 MB for any single document; the script exits with 1 above it.
#
#   bench/docx/memory.sh
#
# Builds the preparation in release mode in build-docx-bench.
set -euo pipefail
cd "$(dirname "$0")/../.."
target_kib=$((500 * 1000))

build=build-docx-bench
bench/build.sh "$build" docx_prepare_peak >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# name, headers, KiB per header, shape
cases=(
  "two-30MiB-text-headers 2 30720 text"
  "one-16MiB-header-of-empty-elements 1 16384 empty"
  "one-30MiB-text-header 1 30720 text"
  "empty-elements-just-under-the-markup-bound 1 7800 empty"
)
status=0
for c in "${cases[@]}"; do
  read -r name headers kib shape <<<"$c"
  doc="$work/$name.docx"
  python3 bench/docx/make_large_parts_docx.py "$doc" "$headers" "$kib" "$shape"
  outcome="$(/usr/bin/time -v "$build/bench/docx/docx_prepare_peak" "$doc" 2>"$work/time")"
  peak="$(sed -nE 's/.*Maximum resident set size \(kbytes\): ([0-9]+)/\1/p' "$work/time")"
  echo "$name ($(stat -c %s "$doc") bytes): $outcome, peak $((peak / 1000)) MB"
  if [ "$peak" -ge "$target_kib" ]; then status=1; fi
done
echo "target: under $((target_kib / 1000)) MB for each"
exit "$status"
