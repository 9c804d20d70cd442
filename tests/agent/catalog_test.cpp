/*
 * Checks the tool catalog that agent hosts receive. tool_definitions is compared, as wire-layout
 * text, with a listing written out by hand, so names, descriptions, schemas, hints and member
 * order are all fixed. The TOOL_ARGS and DESCRIPTIONS tables must name the same tools in the same
 * order, and find_tool must match only exact names. The last test shows that each call builds a
 * new list, so a caller that edits its copy cannot change what later callers get.
 */
#include "agent/catalog.h"

#include <gtest/gtest.h>

#include <string>

namespace vardelin {
namespace {

// The listing that agent hosts receive, written out by hand: names, descriptions, argument
// order and hints, member order included.
std::string expected_definitions() {
  // Builds one tool entry. Every schema ends with additionalProperties false, and destructiveHint
  // and openWorldHint are false for all tools, so only the read-only hint varies from tool to
  // tool.
  const auto tool = [](const std::string& name, const std::string& description,
                       const std::string& properties, const std::string& required, bool read_only) {
    return "{\"name\": \"" + name + "\", \"description\": \"" + description +
           "\", \"inputSchema\": {\"type\": \"object\", \"properties\": {" + properties +
           "}, \"required\": [" + required +
           "], \"additionalProperties\": false}, \"annotations\": {\"readOnlyHint\": " +
           (read_only ? "true" : "false") +
           ", \"destructiveHint\": false, \"openWorldHint\": false}}";
  };
  // Every argument in the listing has this same plain string type.
  const std::string text = "{\"type\": \"string\"}";
  // The seven tools come in a fixed order. Only vardelin_status and vardelin_list_dossiers are
  // read-only, and they are also the only two that take no argument.
  return "[" +
         tool("vardelin_status", "Vérifier que Vardelin fonctionne sur cet ordinateur.", "", "",
              true) +
         ", " +
         tool("vardelin_operation_status",
              "Suivre une opération en préparation. Attendre retry_after_seconds entre les "
              "appels. Le résultat final est dans result quand status vaut complete.",
              "\"operation_id\": " + text, "\"operation_id\"", false) +
         ", " +
         tool("vardelin_list_dossiers",
              "Lister les dossiers autorisés, avec leurs identifiants neutres.", "", "", true) +
         ", " +
         tool("vardelin_open_dossier",
              "Ouvrir un dossier : préparer automatiquement ses copies à jour et leurs consignes.",
              "\"dossier_id\": " + text, "\"dossier_id\"", false) +
         ", " +
         tool("vardelin_read_piece",
              "Lire une pièce après préparation automatique. Aucun original n\u2019est retourné.",
              "\"dossier_id\": " + text + ", \"file_id\": " + text, "\"dossier_id\", \"file_id\"",
              false) +
         ", " +
         tool("vardelin_search", "Rechercher une expression dans les copies préparées du dossier.",
              "\"dossier_id\": " + text + ", \"query\": " + text, "\"dossier_id\", \"query\"",
              false) +
         ", " +
         tool("vardelin_save_result",
              "Rétablir localement les balises du résultat TXT/MD et enregistrer un fichier "
              "privé. Retourne seulement un reçu, jamais le texte réidentifié.",
              "\"dossier_id\": " + text + ", \"text\": " + text, "\"dossier_id\", \"text\"",
              false) +
         "]";
}

TEST(CatalogTest, DefinitionsListTheSevenToolsInOrderWithTheirExactShape) {
  // The listing is compared as text rather than as parsed values, so spacing and member order are
  // checked as well as content.
  EXPECT_EQ(write_json(tool_definitions(), JsonLayout::wire), expected_definitions());
}

TEST(CatalogTest, ArgumentsAndDescriptionsFollowOneOrder) {
  // An ASSERT stops the test on a size mismatch, so the indexed loop below never reads past the
  // end of the shorter table.
  ASSERT_EQ(TOOL_ARGS.size(), DESCRIPTIONS.size());
  for (size_t i = 0; i < TOOL_ARGS.size(); ++i) {
    EXPECT_EQ(TOOL_ARGS[i].name, DESCRIPTIONS[i].name);
  }
}

TEST(CatalogTest, FindsOnlyTheExactToolNames) {
  const ToolArgs* search = find_tool("vardelin_search");
  ASSERT_NE(search, nullptr);
  ASSERT_EQ(search->args.size(), 2u);
  // Index 1 is the second argument, so the order is dossier_id then query, as in the listing.
  EXPECT_EQ(search->args[1], "query");
  // These are near misses: empty, a bare prefix, a capital letter, a trailing space, a
  // host-prefixed name and an unknown tool. Each must return null.
  for (const char* name : {"", "vardelin_", "Vardelin_status", "vardelin_status ",
                           "mcp__vardelin__vardelin_status", "vardelin_register"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_tool(name), nullptr);
  }
}

TEST(CatalogTest, EachCallGivesANewList) {
  Json first = tool_definitions();
  // The first list is edited here, and the next call must still give "vardelin_status" as the
  // first name.
  first[0]["name"] = "changed";
  EXPECT_EQ(tool_definitions()[0]["name"], "vardelin_status");
}

}  // namespace
}  // namespace vardelin
