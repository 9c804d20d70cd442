/*
 * Checks the tool catalogue against the form that hosts receive: tool_definitions() must yield one
 * definition per TOOLS row, in row order, whose input schema accepts exactly that row's arguments
 * as strings and lists them as required in the same order. The local helpers read member order
 * (keys), perform a minimal schema check (schema_accepts) and build a matching argument object
 * from a row (example_args). The remaining tests fix the member order and hints of each
 * definition, exact lookup by name and by id, the agreement between each row's flags, the single
 * valid dossier id form, and that each call returns a list of its own.
 */
#include "agent_catalog/catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vardelin {
namespace {

// The member names of an object, in order.
std::vector<std::string> keys(const Json& object) {
  // items() yields members in the object's own order; the expected lists in the member-order test
  // are not alphabetical, so that test can pass only while Json keeps insertion order.
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) {
    names.push_back(name);
  }
  return names;
}

// Whether `args` satisfies an input schema of the form that hosts receive: an object whose
// members are exactly the required ones, each of the type its property names.
bool schema_accepts(const Json& schema, const Json& args) {
  // A schema that is not of type object, or arguments that are not an object (an array, say), fail
  // before any member is looked at.
  if (schema.at("type") != "object" || !args.is_object()) {
    return false;
  }
  const Json& properties = schema.at("properties");
  // Every required name must be present, which is what makes the erased-argument check in the
  // first test fail.
  for (const auto& name : schema.at("required")) {
    if (!args.contains(name.get<std::string>())) {
      return false;
    }
  }
  for (const auto& [name, value] : args.items()) {
    if (!properties.contains(name)) {
      // Unknown members are refused only when additionalProperties is exactly false; with any
      // other value they are skipped without a type check.
      if (schema.at("additionalProperties") == false) {
        return false;
      }
      continue;
    }
    // A known member passes only when its property is declared a string and its value is a string,
    // so the value 5 fails.
    if (properties[name].at("type") != "string" || !value.is_string()) {
      return false;
    }
  }
  return true;
}

// The arguments that a host would send to a tool: each of its arguments, as a text.
Json example_args(const Tool& row) {
  // Every argument gets the string "x"; a row with no arguments yields the empty object.
  Json args = Json::object();
  for (const auto arg : row.args) {
    args[std::string(arg)] = "x";
  }
  return args;
}

// Definitions are paired with rows by index, so tool_definitions must keep the TOOLS order; each
// schema must then refuse an added member, each missing argument, and each argument given as a
// number.
TEST(CatalogTest, EachToolHasADefinitionWhoseSchemaTakesExactlyItsArguments) {
  const Json definitions = tool_definitions();
  ASSERT_EQ(definitions.size(), TOOLS.size());
  for (size_t i = 0; i < TOOLS.size(); ++i) {
    const Tool& row = TOOLS[i];
    const Json& definition = definitions[i];
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(definition.at("name"), std::string(row.name));
    EXPECT_EQ(definition.at("description"), std::string(row.description));
    const Json& schema = definition.at("inputSchema");
    const Json args = example_args(row);
    EXPECT_TRUE(schema_accepts(schema, args));

    Json extra = args;
    // Because schema_accepts refuses unknown members only when additionalProperties is false, a
    // refused "path" also shows that the schema sets it to false.
    extra["path"] = "/home";
    EXPECT_FALSE(schema_accepts(schema, extra)) << "an argument outside the tool's own";
    for (const auto arg : row.args) {
      Json missing = args;
      missing.erase(std::string(arg));
      EXPECT_FALSE(schema_accepts(schema, missing)) << "without " << arg;
      Json number = args;
      number[std::string(arg)] = 5;
      EXPECT_FALSE(schema_accepts(schema, number)) << arg << " as a number";
    }
    // Hosts read the required list in order to build their forms.
    Json required = Json::array();
    for (const auto arg : row.args) {
      required.push_back(std::string(arg));
    }
    EXPECT_EQ(schema.at("required"), required);
  }
}

// destructiveHint and openWorldHint are false for every tool, while readOnlyHint is true for
// exactly the two ids named below.
TEST(CatalogTest, DefinitionsKeepTheirMemberOrderAndHints) {
  for (const Json& definition : tool_definitions()) {
    SCOPED_TRACE(definition.at("name").get<std::string>());
    EXPECT_EQ(keys(definition),
              (std::vector<std::string>{"name", "description", "inputSchema", "annotations"}));
    EXPECT_EQ(keys(definition.at("inputSchema")),
              (std::vector<std::string>{"type", "properties", "required", "additionalProperties"}));
    const Json& annotations = definition.at("annotations");
    EXPECT_EQ(keys(annotations),
              (std::vector<std::string>{"readOnlyHint", "destructiveHint", "openWorldHint"}));
    EXPECT_EQ(annotations.at("destructiveHint"), false);
    EXPECT_EQ(annotations.at("openWorldHint"), false);
    const Tool* row = find_tool(definition.at("name").get<std::string>());
    // ASSERT_NE ends this iteration before a null row could be dereferenced in the readOnlyHint
    // check.
    ASSERT_NE(row, nullptr);
    // Only the status and the list of dossiers leave everything as it was: every other tool
    // may publish, save, or wait on an operation.
    EXPECT_EQ(annotations.at("readOnlyHint"),
              row->id == ToolId::status || row->id == ToolId::list_dossiers);
  }
}

// Names and ids must each be unique, and both lookups must return the very row inside TOOLS (the
// same address), not an equal copy.
TEST(CatalogTest, RowsAreFoundByTheirExactNameAndByTheirId) {
  std::set<std::string_view> names;
  std::set<ToolId> ids;
  for (const Tool& row : TOOLS) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(names.insert(row.name).second) << "a name given twice";
    EXPECT_TRUE(ids.insert(row.id).second) << "an id given twice";
    EXPECT_EQ(find_tool(row.name), &row);
    EXPECT_EQ(&tool(row.id), &row);
  }
  // Lookup is exact: the empty name, the bare prefix, a different case, a trailing space, a
  // host-prefixed name, and a name absent from the catalogue all find nothing.
  for (const char* name : {"", "vardelin_", "Vardelin_status", "vardelin_status ",
                           "mcp__vardelin__vardelin_status", "vardelin_register"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_tool(name), nullptr);
  }
}

// What the stand-in and the engine decide from a row must agree with what the row's tool does.
TEST(CatalogTest, EachRowSaysWhatItsCallDoes) {
  // A row that reads its dossier must take one and be answered by the engine; a read-only row
  // neither reads nor takes one; a row answered by the application takes none.
  for (const Tool& row : TOOLS) {
    SCOPED_TRACE(std::string(row.name));
    if (row.reads_dossier) {
      EXPECT_TRUE(takes_dossier(row)) << "a publication needs its dossier";
      EXPECT_EQ(row.answered_by, ToolAnswer::engine);
    }
    if (row.read_only) {
      EXPECT_FALSE(row.reads_dossier) << "a publication writes copies";
      EXPECT_FALSE(takes_dossier(row));
    }
    if (row.answered_by == ToolAnswer::application) {
      EXPECT_FALSE(takes_dossier(row)) << "the application holds no dossier";
    }
  }
  // save_result is the checked case of a tool that takes a dossier without reading it.
  EXPECT_TRUE(takes_dossier(tool(ToolId::save_result)));
  EXPECT_FALSE(tool(ToolId::save_result).reads_dossier) << "a result is saved without publishing";
}

TEST(CatalogTest, DossierIdsHaveOneExactForm) {
  struct Case {
    const char* id;
    bool valid;
  };
  // Valid ids are exactly "dossier-" followed by twelve lowercase hex digits; eleven or thirteen
  // digits, an uppercase digit, the non-hex letter g, a changed prefix, or surrounding whitespace
  // all fail.
  const std::vector<Case> cases = {
      {"dossier-0123456789ab", true},
      {"dossier-abcdefabcdef", true},
      {"dossier-0123456789AB", false},
      {"dossier-0123456789a", false},
      {"dossier-0123456789abc", false},
      {"dossier-0123456789ag", false},
      {"Dossier-0123456789ab", false},
      {"dossier_0123456789ab", false},
      {"dossier-", false},
      {"", false},
      {" dossier-0123456789ab", false},
      {"dossier-0123456789ab\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_dossier_id(c.id), c.valid);
  }
}

TEST(CatalogTest, EachCallGivesANewList) {
  Json first = tool_definitions();
  // Changing the returned list must not reach the next call, so each call has to build its own
  // Json rather than hand back shared state.
  first[0]["name"] = "changed";
  EXPECT_EQ(tool_definitions()[0]["name"], std::string(TOOLS[0].name));
}

}  // namespace
}  // namespace vardelin
