/*
 * Looks tools up by name and builds their MCP definitions from two parallel arrays, TOOL_ARGS and
 * DESCRIPTIONS, which are read at the same index. Every argument becomes a required string
 * property, and extra properties are refused.
 */
#include "agent/catalog.h"

namespace vardelin {

// A linear search over the seven entries; the pointer refers into the constexpr array, so it stays
// valid for the whole program.
const ToolArgs* find_tool(std::string_view name) {
  for (const auto& tool : TOOL_ARGS) {
    if (tool.name == name) {
      return &tool;
    }
  }
  return nullptr;
}

bool is_read_only_tool(std::string_view name) {
  return name == "vardelin_status" || name == "vardelin_list_dossiers";
}

Json tool_definitions() {
  Json tools = Json::array();
  // This loop uses an index so that DESCRIPTIONS[i] pairs with TOOL_ARGS[i]. Names are not
  // compared, so both arrays must list the tools in the same order.
  for (size_t i = 0; i < TOOL_COUNT; ++i) {
    const ToolArgs& tool = TOOL_ARGS[i];
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto arg : tool.args) {
      properties[std::string(arg)] = Json{{"type", "string"}};
      required.push_back(std::string(arg));
    }
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = std::move(required);
    schema["additionalProperties"] = false;
    Json annotations = Json::object();
    annotations["readOnlyHint"] = is_read_only_tool(tool.name);
    annotations["destructiveHint"] = false;
    annotations["openWorldHint"] = false;
    Json definition = Json::object();
    definition["name"] = std::string(tool.name);
    definition["description"] = std::string(DESCRIPTIONS[i].description);
    definition["inputSchema"] = std::move(schema);
    definition["annotations"] = std::move(annotations);
    tools.push_back(std::move(definition));
  }
  return tools;
}

}  // namespace vardelin
