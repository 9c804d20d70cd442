/*
 * Looks up and describes the rows of the fixed TOOLS table: by name, by id, by whether a tool
 * takes the dossier argument, and as MCP definitions in table order. It also checks the form of a
 * dossier id. Each lookup is a linear scan over the seven rows.
 */
#include "agent_catalog/catalog.h"

#include <algorithm>

namespace vardelin {

const Tool* find_tool(std::string_view name) {
  for (const auto& row : TOOLS) {
    if (row.name == name) {
      return &row;
    }
  }
  return nullptr;
}

// The id must have a row in TOOLS; there is no not-found result.
const Tool& tool(ToolId id) {
  return *std::find_if(TOOLS.begin(), TOOLS.end(), [id](const Tool& row) { return row.id == id; });
}

bool takes_dossier(const Tool& tool) {
  return std::find(tool.args.begin(), tool.args.end(), DOSSIER_ARG) != tool.args.end();
}

// Length and prefix are checked first, then lower-case hexadecimal only: dossier- followed by
// twelve digits fails if any one of them is an upper-case A.
bool is_dossier_id(std::string_view text) {
  if (text.size() != DOSSIER_ID_PREFIX.size() + DOSSIER_ID_DIGITS ||
      !text.starts_with(DOSSIER_ID_PREFIX)) {
    return false;
  }
  return std::all_of(text.begin() + DOSSIER_ID_PREFIX.size(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json tool_definitions() {
  Json tools = Json::array();
  for (const Tool& row : TOOLS) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto arg : row.args) {
      properties[std::string(arg)] = Json{{"type", "string"}};
      required.push_back(std::string(arg));
    }
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = std::move(required);
    // Each schema requires every argument as a string and admits no other key, the same shape that
    // AgentLibrary::call checks.
    schema["additionalProperties"] = false;
    Json annotations = Json::object();
    annotations["readOnlyHint"] = row.read_only;
    annotations["destructiveHint"] = false;
    annotations["openWorldHint"] = false;
    Json definition = Json::object();
    definition["name"] = std::string(row.name);
    definition["description"] = std::string(row.description);
    definition["inputSchema"] = std::move(schema);
    definition["annotations"] = std::move(annotations);
    tools.push_back(std::move(definition));
  }
  return tools;
}

}  // namespace vardelin
