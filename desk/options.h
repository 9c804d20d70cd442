#pragma once

// The option parser of the stand-in's command lines: long options only, as getopt_long reads
// them (unambiguous prefixes, --opt=value, "--"), plus -h and --help.
//
//   Parsed p = parse_options(words, {{"width", true}, {"diff", false}}, false);
//   if (p.has("diff")) { ... }

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/options.h"

namespace vardelin::desk {

using OptionDef = LongOption;

struct Parsed {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  bool help = false;

  bool has(const std::string& name) const { return values.count(name) != 0; }
  std::optional<std::string> get(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// Parses `args` against `defs`. With `stop_at_command`, parsing stops at the first word that
// is not an option. Throws UsageError for an unknown option or a missing value.
Parsed parse_options(const std::vector<std::string>& args, const std::vector<OptionDef>& defs,
                     bool stop_at_command);

}  // namespace vardelin::desk
