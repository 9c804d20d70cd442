#!/usr/bin/env bash
# The main job: builds the engine and vardelin-desk, then runs the whole desktop road on the
# bundled example dossier with the stand-in model: prepare, approve all, export, restore the
# example answer, save it, and print the restored text with the real values.
#
#   scripts/demo.sh [WORK_FOLDER]
#
# WORK_FOLDER (kept afterwards) receives the dossier's copy, the private root, the export and
# the result; without it a temporary folder is used and removed at the end. JOBS sets the
# number of parallel build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib/steps.sh

scripts/setup.sh --build
step "Configuration (Release) dans build-demo" \
  cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DSANITIZE=OFF -DVARDELIN_TESTS=OFF
step "Compilation" cmake --build build-demo --target vardelin-desk ${JOBS:+-j "$JOBS"}

if [ $# -ge 1 ]; then
  work=$1
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
  if [ -n "$(ls -A "$work")" ]; then
    echo "demo.sh : le dossier de travail $work doit être vide." >&2
    exit 2
  fi
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/vardelin-demo.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

dossier="$work/Dossier Berthier"
cp -R examples/dossier-berthier "$dossier"
desk=(build-demo/vardelin-desk --private-root "$work/prive" --gazetteer examples/gazetteer.json)

part() { printf '\n=== %s\n\n' "$1"; }

part "1. Préparation du dossier avec le modèle local de substitution"
"${desk[@]}" prepare "$dossier"

part "2. Relecture d’une pièce : l’original et sa copie pseudonymisée"
"${desk[@]}" preview "$dossier" notes/compte-rendu-reunion.md --diff

part "3. Validation de toutes les pièces"
"${desk[@]}" approve "$dossier" --all

part "4. Export des copies validées pour l’assistant"
"${desk[@]}" export "$dossier" "$work/export"

# The example answer is a template: it takes the reference of the export just made.
marker=$(grep -o '\[DOSSIER_[0-9a-f]\{32\}\]' "$work/export/index.json" | head -n 1)
sed "s/{{REFERENCE_EXPORT}}/$marker/" examples/reponse-assistant.md >"$work/reponse-assistant.md"

part "5. Réponse de l’assistant, écrite sur les copies (balises seulement)"
cat "$work/reponse-assistant.md"

part "6. Restauration des vraies valeurs et enregistrement"
mkdir "$work/resultats"
"${desk[@]}" restore "$work/reponse-assistant.md" --save "$work/resultats/resultat.md" >/dev/null

part "Texte rétabli ($work/resultats/resultat.md)"
cat "$work/resultats/resultat.md"
echo
