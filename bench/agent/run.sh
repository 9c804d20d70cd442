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
"$here/bench/build.sh" "$build" vardelin-engine vardelin-desk
exec python3 "$here/bench/agent/reading_calls.py" "$build" "$@"
