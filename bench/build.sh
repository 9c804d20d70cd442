#!/usr/bin/env bash
# Builds the named targets in release mode, benchmarks included, for the scripts under bench/.
#   bench/build.sh BUILD_DIR TARGET...
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
shift
# GCC 12 reports a false -Wrestrict in std::string concatenation at -O2 (GCC bug 105329), and at
# -O3 a false -Wclobbered on loop counters around MuPDF's setjmp-based fz_try.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARDELIN_BENCH=ON \
  -DVARDELIN_TESTS=OFF "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="-Wno-error=restrict -Wno-error=clobbered" >/dev/null
cmake --build "$build" --target "$@" -j2
