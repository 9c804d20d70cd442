#!/usr/bin/env bash
# Removes what scripts/install.sh installed under PREFIX (by default ~/.local), file by file as
# its manifest lists them, then the folders that this leaves empty. Nothing else is touched: the
# private space and the agent library (by default in ~/.local/share/vardelin too) stay.
#
#   scripts/uninstall.sh [PREFIX]
set -euo pipefail

if [ $# -gt 1 ] || [[ ${1:-} == -* ]]; then
  echo "Usage : scripts/uninstall.sh [PRÉFIXE]   (par défaut ~/.local)" >&2
  exit 2
fi
prefix=$(realpath -m -- "${1:-$HOME/.local}")
manifest="$prefix/share/vardelin/install_manifest.txt"
if [ ! -f "$manifest" ]; then
  echo "Aucune installation de Vardelin dans $prefix : $manifest est introuvable." >&2
  exit 1
fi

removed=0
while IFS= read -r file; do
  # Only what lies under the prefix, whatever the manifest says.
  [[ $file == "$prefix"/* ]] || continue
  if [ -e "$file" ] || [ -L "$file" ]; then
    rm -f -- "$file"
    removed=$((removed + 1))
  fi
  folder=$(dirname -- "$file")
  while [ "$folder" != "$prefix" ] && rmdir -- "$folder" 2>/dev/null; do
    folder=$(dirname -- "$folder")
  done
done <"$manifest"
echo "Vardelin est désinstallé de $prefix ($removed fichiers retirés)."
