#pragma once

// The fixed catalogue of the seven tools that agents may call, in the order of every listing:
// one row per tool with everything that the engine, the bridge, the hook, the stand-in and the
// bundles need to know about it. It depends on nothing but JSON so that the bridge and the
// bundles link without the workspace.
//
//   const vardelin::Tool* tool = vardelin::find_tool(name);  // nullptr: not an agent tool
//   if (tool != nullptr && tool->reads_dossier) { ... }
//   std::string_view probe = vardelin::tool(vardelin::ToolId::status).name;
//   vardelin::Json tools = vardelin::tool_definitions();  // for "tools/list"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "common/json.h"

namespace vardelin {

// The seven tools, for code that must tell one from another without spelling its name.
enum class ToolId {
  status,
  operation_status,
  list_dossiers,
  open_dossier,
  read_piece,
  search,
  save_result,
};

// Who answers a call: the engine ("agent_call"), or the desktop application itself, which
// tracks the operations that it turned into answers to follow.
enum class ToolAnswer { engine, application };

// The argument that names a dossier; a tool that takes it works on that dossier alone.
inline constexpr std::string_view DOSSIER_ARG = "dossier_id";

namespace catalog_args {
inline constexpr std::string_view OPERATION[] = {"operation_id"};
inline constexpr std::string_view DOSSIER[] = {DOSSIER_ARG};
inline constexpr std::string_view PIECE[] = {DOSSIER_ARG, "file_id"};
inline constexpr std::string_view SEARCH[] = {DOSSIER_ARG, "query"};
inline constexpr std::string_view SAVE[] = {DOSSIER_ARG, "text"};
}  // namespace catalog_args

// One tool of the catalogue.
struct Tool {
  ToolId id;
  std::string_view name;
  // The names of its arguments, in order; every argument is a text.
  std::span<const std::string_view> args;
  std::string_view description;
  // Announced to hosts as "readOnlyHint".
  bool read_only;
  // The call publishes the dossier first and reads its copies, which can take a while.
  bool reads_dossier;
  ToolAnswer answered_by;
};

// How many tools the catalogue holds.
inline constexpr size_t TOOL_COUNT = 7;

// The catalogue, in the order of every listing.
inline constexpr std::array<Tool, TOOL_COUNT> TOOLS = {{
    {.id = ToolId::status,
     .name = "vardelin_status",
     .args = {},
     .description = "Vérifier que Vardelin fonctionne sur cet ordinateur.",
     .read_only = true,
     .reads_dossier = false,
     .answered_by = ToolAnswer::engine},
    {.id = ToolId::operation_status,
     .name = "vardelin_operation_status",
     .args = catalog_args::OPERATION,
     .description =
         "Suivre une opération en préparation. Attendre retry_after_seconds entre les appels. Le "
         "résultat final est dans result quand status vaut complete.",
     .read_only = false,
     .reads_dossier = false,
     .answered_by = ToolAnswer::application},
    {.id = ToolId::list_dossiers,
     .name = "vardelin_list_dossiers",
     .args = {},
     .description = "Lister les dossiers autorisés, avec leurs identifiants neutres.",
     .read_only = true,
     .reads_dossier = false,
     .answered_by = ToolAnswer::engine},
    {.id = ToolId::open_dossier,
     .name = "vardelin_open_dossier",
     .args = catalog_args::DOSSIER,
     .description =
         "Ouvrir un dossier : préparer automatiquement ses copies à jour et leurs consignes.",
     .read_only = false,
     .reads_dossier = true,
     .answered_by = ToolAnswer::engine},
    {.id = ToolId::read_piece,
     .name = "vardelin_read_piece",
     .args = catalog_args::PIECE,
     .description = "Lire une pièce après préparation automatique. Aucun original n’est retourné.",
     .read_only = false,
     .reads_dossier = true,
     .answered_by = ToolAnswer::engine},
    {.id = ToolId::search,
     .name = "vardelin_search",
     .args = catalog_args::SEARCH,
     .description = "Rechercher une expression dans les copies préparées du dossier.",
     .read_only = false,
     .reads_dossier = true,
     .answered_by = ToolAnswer::engine},
    {.id = ToolId::save_result,
     .name = "vardelin_save_result",
     .args = catalog_args::SAVE,
     .description =
         "Rétablir localement les balises du résultat TXT/MD et enregistrer un fichier privé. "
         "Retourne seulement un reçu, jamais le texte réidentifié.",
     .read_only = false,
     .reads_dossier = false,
     .answered_by = ToolAnswer::engine},
}};

// The longest result that vardelin_save_result restores, in UTF-8 bytes.
inline constexpr size_t MAX_RESULT_BYTES = 1048576;

// A dossier id: this prefix, then DOSSIER_ID_DIGITS lower-case hexadecimal digits.
inline constexpr std::string_view DOSSIER_ID_PREFIX = "dossier-";
inline constexpr size_t DOSSIER_ID_DIGITS = 12;

// The catalogue row of a tool, or nullptr when the name is not one of the seven.
const Tool* find_tool(std::string_view name);

// The catalogue row of a tool.
const Tool& tool(ToolId id);

// True when the tool works on one dossier, named by its DOSSIER_ARG.
bool takes_dossier(const Tool& tool);

// True when the whole text has the form of a dossier id; says nothing of the registry.
bool is_dossier_id(std::string_view text);

// A new list of the seven MCP tool definitions (name, description, inputSchema, annotations),
// in catalogue order.
Json tool_definitions();

}  // namespace vardelin
