/*
 * Turns the shared long-option parser's events into a Parsed of option values by name, the help
 * flag and the operands, throwing UsageError with a French message at the first missing value or
 * unknown option.
 */
#include "desk/options.h"

#include "desk/errors.h"

namespace vardelin::desk {

Parsed parse_options(const std::vector<std::string>& args, const std::vector<OptionDef>& defs,
                     bool stop_at_command) {
  // Each shell line is parsed on its own.
  ParsedOptions found = parse_long_options(
      "vardelin-desk", args, defs, stop_at_command ? Operands::end_options : Operands::anywhere);
  Parsed parsed;
  for (const OptionEvent& event : found.events) {
    switch (event.kind) {
      case OptionEvent::Kind::option:
        // A repeated option keeps its last value, since each event overwrites the entry.
        parsed.values[defs[event.index].name] = event.value;
        break;
      case OptionEvent::Kind::help:
        parsed.help = true;
        break;
      case OptionEvent::Kind::missing_value:
        throw UsageError("valeur manquante pour " + event.argument);
      case OptionEvent::Kind::unknown:
        throw UsageError("option inconnue ou ambiguë : " + event.argument);
    }
  }
  parsed.positional = std::move(found.operands);
  return parsed;
}

}  // namespace vardelin::desk
