# shellcheck shell=bash
# Sourced by the set-up scripts: one line per step on standard error, and what the tools print
# kept in a log file, named (and kept) only when the step fails. A failed step ends the script
# with the step's own exit status.
#
#   . "$(dirname "$0")/lib/steps.sh"
#   step "Compilation" cmake --build build-release

# step LABEL COMMAND [ARGUMENT...]
step() {
  local label=$1 log status=0
  shift
  log=$(mktemp --suffix=.log "${TMPDIR:-/tmp}/vardelin-$(basename "$0" .sh).XXXXXX")
  printf '%s… ' "$label" >&2
  "$@" >"$log" 2>&1 || status=$?
  if ((status == 0)); then
    rm -f "$log"
    echo "fait" >&2
    return 0
  fi
  echo "échec (code $status)" >&2
  echo "Le détail est dans $log" >&2
  exit "$status"
}
