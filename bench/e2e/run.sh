#!/usr/bin/env bash
# Builds the engine and vardelin-desk in release mode, then times the desk's commands as whole
# processes on a generated French dossier, each beside a floor measured in the same run.
#   bench/e2e/run.sh [--build DIR] [run.py options: --runs N, --approve K, --no-memory, ...]
# bench/e2e/run.py --help lists the options.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$here/build-e2e-bench"
if [ "${1:-}" = "--build" ]; then
  build="$2"
  shift 2
fi
# GCC 12 reports a false -Wrestrict in std::string concatenation at -O2 (GCC bug 105329), and at
# -O3 a false -Wclobbered on loop counters around MuPDF's setjmp-based fz_try.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARDELIN_TESTS=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
  -DCMAKE_CXX_FLAGS="-Wno-error=restrict -Wno-error=clobbered" >/dev/null
cmake --build "$build" --target vardelin-engine vardelin-desk -j2
exec python3 "$here/bench/e2e/run.py" "$build" "$@"
