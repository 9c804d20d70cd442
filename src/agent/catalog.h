#pragma once

// The fixed catalogue of the seven tools that agents may call, in the order of every listing.
// It depends on nothing but JSON so that the bridge and the bundles link without the workspace.
//
//   for (const auto& tool : vardelin::TOOL_ARGS) { use(tool.name, tool.args); }
//   vardelin::Json tools = vardelin::tool_definitions();  // for "tools/list"

#include <array>
#include <span>
#include <string_view>

#include "common/json.h"

namespace vardelin {

namespace catalog_args {
inline constexpr std::string_view OPERATION[] = {"operation_id"};
inline constexpr std::string_view DOSSIER[] = {"dossier_id"};
inline constexpr std::string_view PIECE[] = {"dossier_id", "file_id"};
inline constexpr std::string_view SEARCH[] = {"dossier_id", "query"};
inline constexpr std::string_view SAVE[] = {"dossier_id", "text"};
}  // namespace catalog_args

// One tool and the names of its arguments, in order; every argument is a text.
struct ToolArgs {
  std::string_view name;
  std::span<const std::string_view> args;
};

// One tool and its description.
struct ToolDescription {
  std::string_view name;
  std::string_view description;
};

inline constexpr size_t TOOL_COUNT = 7;

// Each tool's arguments, in catalogue order.
inline constexpr std::array<ToolArgs, TOOL_COUNT> TOOL_ARGS = {{
    {"vardelin_status", {}},
    {"vardelin_operation_status", catalog_args::OPERATION},
    {"vardelin_list_dossiers", {}},
    {"vardelin_open_dossier", catalog_args::DOSSIER},
    {"vardelin_read_piece", catalog_args::PIECE},
    {"vardelin_search", catalog_args::SEARCH},
    {"vardelin_save_result", catalog_args::SAVE},
}};

// Each tool's description, in catalogue order.
inline constexpr std::array<ToolDescription, TOOL_COUNT> DESCRIPTIONS = {{
    {"vardelin_status", "Vérifier que Vardelin fonctionne sur cet ordinateur."},
    {"vardelin_operation_status",
     "Suivre une opération en préparation. Attendre retry_after_seconds entre les appels. Le "
     "résultat final est dans result quand status vaut complete."},
    {"vardelin_list_dossiers", "Lister les dossiers autorisés, avec leurs identifiants neutres."},
    {"vardelin_open_dossier",
     "Ouvrir un dossier : préparer automatiquement ses copies à jour et leurs consignes."},
    {"vardelin_read_piece",
     "Lire une pièce après préparation automatique. Aucun original n’est retourné."},
    {"vardelin_search", "Rechercher une expression dans les copies préparées du dossier."},
    {"vardelin_save_result",
     "Rétablir localement les balises du résultat TXT/MD et enregistrer un fichier privé. "
     "Retourne seulement un reçu, jamais le texte réidentifié."},
}};

// The catalogue entry of a tool, or nullptr when the name is not one of the seven.
const ToolArgs* find_tool(std::string_view name);

// True for the tools that only read: vardelin_status and vardelin_list_dossiers.
bool is_read_only_tool(std::string_view name);

// A new list of the seven MCP tool definitions (name, description, inputSchema, annotations),
// in catalogue order.
Json tool_definitions();

}  // namespace vardelin
