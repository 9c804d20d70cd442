#!/usr/bin/env bash
# Builds the pdf benchmark in release mode and runs it next to mutool (installed here if
# missing), printing the ratio of redaction to mutool's floor of the same work.
#   bench/pdf/run.sh [build-dir] [source-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$here/build-pdf-bench}"
source="${2:-$here}"
if ! command -v mutool >/dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get install -y -qq mupdf-tools
fi
# GCC 12 reports a false -Wrestrict in std::string concatenation at -O2 (GCC bug 105329).
cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARDELIN_BENCH=ON \
  -DVARDELIN_TESTS=OFF -DCMAKE_CXX_FLAGS="-Wno-error=restrict" >/dev/null
cmake --build "$build" --target pdf_bench -j2
"$build/bench/pdf/pdf_bench" --benchmark_min_time=2
