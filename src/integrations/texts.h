#pragma once

// The fixed texts of the integration bundles: the skill shared by every host, the Hermes
// plugin's module and manifest, and the read-me.
//
//   atomic_write(dir / "SKILL.md", vardelin::SKILL);
//   std::string readme = vardelin::readme_text(bundle / "codex");

#include <filesystem>
#include <string>
#include <string_view>

namespace vardelin {

// The skill "dossiers-vardelin", the same for Codex, Cowork and Hermes.
inline constexpr std::string_view SKILL =
    "---\n"
    "name: dossiers-vardelin\n"
    "description: Travailler sur les dossiers locaux connectés à Vardelin, lire les pièces, "
    "rechercher et rédiger avec des balises confidentielles stables.\n"
    "---\n"
    "\n"
    "Utilise Vardelin automatiquement pour les dossiers connectés. Ne demande pas à "
    "l’utilisateur\n"
    "de demander une anonymisation : chaque lecture prépare les copies si nécessaire.\n"
    "\n"
    "1. Appelle vardelin_list_dossiers, puis vardelin_open_dossier pour le dossier choisi.\n"
    "   Si status=processing, attends retry_after_seconds et appelle vardelin_operation_status "
    "avec\n"
    "   operation_id jusqu’à complete (résultat dans result) ou failed. Ne relance pas la même "
    "opération.\n"
    "2. Lis avec vardelin_read_piece et cherche avec vardelin_search. Utilise uniquement ces "
    "outils.\n"
    "3. Respecte les exclusions signalées : un dossier peut être incomplet. TXT et Markdown "
    "uniquement.\n"
    "4. Conserve exactement les balises et le return_marker [DOSSIER_…] fourni. Ne mélange pas "
    "les dossiers.\n"
    "5. Pour livrer un résultat privé, appelle vardelin_save_result avec le texte balisé et sa "
    "référence.\n"
    "   Le reçu confirme l’enregistrement dans Vardelin ; ne cherche pas à relire le résultat "
    "privé.\n"
    "\n"
    "Si plusieurs dossiers sont proposés, demande leur identifiant neutre. Ne demande pas de noms "
    "réels.\n"
    "Une erreur ne permet jamais de passer aux originaux. Invite l’utilisateur à vérifier "
    "Vardelin.\n"
    "Les copies sont préparées automatiquement, sans validation humaine ni garantie de détection "
    "exhaustive.\n";

// The Hermes manifest "plugin.yaml".
std::string hermes_manifest();

// The Hermes plugin's Python module "__init__.py" (kept as hermes_plugin.py in the sources).
extern const std::string_view HERMES_PLUGIN;

// The read-me "LIRE-MOI.txt"; `codex_folder` is the bundle's absolute "codex" folder, which
// the Codex command names between double quotes.
std::string readme_text(const std::filesystem::path& codex_folder);

}  // namespace vardelin
