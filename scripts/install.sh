#!/usr/bin/env bash
# Builds vardelin-desk and the engine in Release (tests off) and installs them under PREFIX, by
# default ~/.local: the programs in PREFIX/bin (vardelin-desk, vardelin-engine and, beside it,
# vardelin-gateway), the example in PREFIX/share/vardelin/examples, the documentation in
# PREFIX/share/doc/vardelin.
#
#   scripts/install.sh [PREFIX]
#
# The files installed are listed in PREFIX/share/vardelin/install_manifest.txt;
# scripts/uninstall.sh [PREFIX] removes them. JOBS sets the number of build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh

if [ $# -gt 1 ] || [[ ${1:-} == -* ]]; then
  echo "Usage : scripts/install.sh [PRÉFIXE]   (par défaut ~/.local)" >&2
  exit 2
fi
prefix=$(realpath -m -- "${1:-$HOME/.local}")

scripts/setup.sh --build
step "Configuration (Release) dans build-release" \
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSANITIZE=OFF \
  -DVARDELIN_TESTS=OFF
step "Compilation" cmake --build build-release ${JOBS:+-j "$JOBS"}
step "Installation dans $prefix" cmake --install build-release --prefix "$prefix"
manifest="$prefix/share/vardelin/install_manifest.txt"
{
  cat build-release/install_manifest.txt
  echo
  echo "$manifest"
} >"$manifest"

cat <<END

Vardelin est installé dans $prefix :
  $prefix/bin/vardelin-desk
  $prefix/bin/vardelin-engine (et vardelin-gateway à côté)
  exemple : $prefix/share/vardelin/examples
  documentation : $prefix/share/doc/vardelin/README.md
Pour désinstaller : scripts/uninstall.sh $prefix
END
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "$prefix/bin n’est pas dans PATH : ajoutez-le (par exemple dans ~/.profile)." ;;
esac
