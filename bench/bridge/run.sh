#!/usr/bin/env bash
# Builds the engine and the bridge benchmark in release mode and prints what an agent host pays:
# a hook decision as a fresh process, and round trips in a running bridge, beside an empty process.
#   bench/bridge/run.sh [build-dir] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$here/build-bridge-bench}"
runs="${2:-200}"
# GCC 12 reports a false -Wrestrict in std::string concatenation at -O2 (GCC bug 105329), and at
# -O3 a false -Wclobbered on loop counters around MuPDF's setjmp-based fz_try.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARDELIN_BENCH=ON \
  -DVARDELIN_TESTS=OFF -DCMAKE_CXX_FLAGS="-Wno-error=restrict -Wno-error=clobbered" >/dev/null
cmake --build "$build" --target vardelin-engine vardelin-desk bridge_bench -j2
"$build/bench/bridge/bridge_bench" "$build/vardelin-engine" "$runs" "$build/vardelin-desk"
