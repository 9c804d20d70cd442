#!/usr/bin/env bash
# Runs one libFuzzer target (or "all" of them) for a number of seconds each:
#   scripts/fuzz.sh pdf 1800
#   scripts/fuzz.sh all 20
# Builds the targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz.
# Seeds come from fuzz/seeds and the test fixtures; findings are written to build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:?usage: scripts/fuzz.sh TARGET|all SECONDS}"
seconds="${2:?usage: scripts/fuzz.sh TARGET|all SECONDS}"
targets=(request_line inference_reply rules restoration docx pdf mcp)
if [ "$target" != all ]; then targets=("$target"); fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON \
  -DVARDELIN_FUZZ=ON -DVARDELIN_TESTS=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}"

mkdir -p build-fuzz/findings
for t in "${targets[@]}"; do
  corpus="build-fuzz/corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$t" ] && seeds+=("fuzz/seeds/$t")
  case "$t" in
    pdf) seeds+=(tests/pdf/fixtures) ;;
    docx) seeds+=(tests/docx/fixtures) ;;
  esac
  echo "== $t: ${seconds} s" >&2
  "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2560 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t-" "$corpus" "${seeds[@]}" \
    2>"build-fuzz/$t.log" || { tail -40 "build-fuzz/$t.log" >&2; exit 1; }
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "build-fuzz/$t.log" | sed "s/^/$t /" >&2
done
