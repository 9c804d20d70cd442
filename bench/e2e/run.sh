#!/usr/bin/env bash
# Builds the engine and vardelin-desk in release mode, then times the desk's commands as whole
# processes on a generated French dossier, each beside a floor measured in the same run.
#   bench/e2e/run.sh [--build DIR] [run.py options: --runs N, --no-memory, ...]
# bench/e2e/run.py --help lists the options.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$here/build-e2e-bench"
if [ "${1:-}" = "--build" ]; then
  build="$2"
  shift 2
fi
"$here/bench/build.sh" "$build" vardelin-engine vardelin-desk
exec python3 "$here/bench/e2e/run.py" "$build" "$@"
