#!/usr/bin/env bash
# Builds the engine and vardelin-desk in release mode, then times an agent's reading calls on an
# unchanged dossier as whole processes beside a desktop preparation of the same dossier.
#   bench/agent/run.sh [--build DIR] [reading_calls.py options: --runs N, --files N, --mb N, ...]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$here/build-e2e-bench"
if [ "${1:-}" = "--build" ]; then
  build="$2"
  shift 2
fi
# The same release build as bench/e2e/run.sh (see there for the warnings left as warnings).
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARDELIN_TESTS=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
  -DCMAKE_CXX_FLAGS="-Wno-error=restrict -Wno-error=clobbered" >/dev/null
cmake --build "$build" --target vardelin-engine vardelin-desk -j2
exec python3 "$here/bench/agent/reading_calls.py" "$build" "$@"
