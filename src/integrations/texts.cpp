/*
 * Builds the bundle texts that depend on the build or on where the bundle is written: the Hermes
 * module from bytes embedded at build time, the Hermes manifest stamped with the product version,
 * and the read-me. The read-me joins fixed French paragraphs with the release name, the Codex
 * folder's path and the usage instructions from the agent client's MCP header, in that order.
 */
#include "integrations/texts.h"

#include "agent_client/mcp.h"
#include "common/version.h"
// Generated at build time from hermes_plugin.py: HERMES_PLUGIN_BYTES.
#include "hermes_plugin_bytes.h"

namespace vardelin {

// The length comes from sizeof rather than from a terminating zero, so the view spans the whole
// embedded array, whatever bytes it holds.
const std::string_view HERMES_PLUGIN(HERMES_PLUGIN_BYTES, sizeof HERMES_PLUGIN_BYTES);

std::string hermes_manifest() {
  // The version is quoted so that YAML reads it as text; unquoted, a value such as 1.10 would load
  // as the number 1.1.
  return "name: vardelin\nversion: \"" + std::string(PRODUCT_VERSION) +
         "\"\ndescription: Dossiers locaux pseudonymisés automatiquement\n";
}

std::string readme_text(const std::filesystem::path& codex_folder) {
  // The title carries PRODUCT_RELEASE, while the manifest above carries PRODUCT_VERSION.
  std::string text = "VARDELIN — INTÉGRATIONS LOCALES ";
  text += PRODUCT_RELEASE;
  text +=
      "\n"
      "\n"
      "Ces paquets sont générés pour CET ordinateur. Installez Vardelin à son emplacement "
      "définitif\n"
      "avant de les générer. Aucun jeton ni document n’est inclus. Vardelin doit rester ouvert.\n"
      "\n"
      "COWORK : dans Cowork Desktop > Personnaliser / Customize > Plugins, importer "
      "Vardelin-Cowork.zip.\n"
      "Activer le MCP local et examiner / autoriser les hooks. Compatibilité réelle Cowork à "
      "vérifier\n"
      "sur la version installée. Le paquet fonctionne aussi comme plugin Claude Code local.\n"
      "\n"
      "CODEX : dans votre terminal, une seule fois :\n";
  // The double quotes keep a folder path that contains spaces as one argument when the user pastes
  // the command into a shell.
  text += "codex plugin marketplace add \"" + codex_folder.string() + "\"\n";
  text +=
      "codex plugin add vardelin@vardelin-local\n"
      "Vérifier /hooks et /mcp dans une nouvelle session. Les hooks doivent être approuvés avant "
      "usage.\n"
      "\n"
      "HERMES : copier le dossier hermes/vardelin dans ~/.hermes/plugins/ (ou le profil Hermes "
      "choisi),\n"
      "puis exécuter hermes plugins enable vardelin et redémarrer la session.\n"
      "Le plugin enregistre les outils et le hook ; aucune modification YAML manuelle n’est "
      "nécessaire.\n"
      "\n";
  text += "UTILISATION : ";
  text += INSTRUCTIONS;
  text +=
      "\n"
      "\n"
      "PÉRIMÈTRE : sessions dédiées aux dossiers Vardelin. Le hook bloque les autres outils, y "
      "compris\n"
      "shell, lecture directe et autres MCP. Connectez uniquement les copies, jamais les "
      "originaux ou\n"
      "les données internes de Vardelin. Ne joignez pas d’originaux directement à la "
      "conversation.\n"
      "\n"
      "Ces hooks ne constituent pas une isolation du système d’exploitation. Certains hôtes "
      "continuent\n"
      "en cas de hook absent / ignoré / défaillant. Les autres programmes du même utilisateur "
      "peuvent\n"
      "encore lire ses fichiers. Vérifiez les accès de chaque hôte avant d’utiliser des dossiers "
      "sensibles.\n"
      "Le traitement est automatique, sans relecture humaine. Seuls TXT et Markdown sont pris en "
      "charge.\n"
      "Les anciens exports déjà remis à un agent ne peuvent pas être révoqués rétroactivement.\n";
  return text;
}

}  // namespace vardelin
