#pragma once

// The options of a command line as getopt_long reads them: long options, which may be cut to
// an unambiguous prefix and take their value as "--name=value" or in the next argument, "--" to
// end them, and -h or --help. Each command gives its own messages.
//
//   const ParsedOptions parsed = parse_long_options(
//       "vardelin-engine", args, {{"private-root", true}, {"automatic", false}},
//       Operands::end_options);
//   for (const OptionEvent& event : parsed.events) { ... }  // in the order of the arguments

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardelin {

// One long option: its name, without the dashes, and whether it takes a value.
struct LongOption {
  const char* name;
  bool takes_value;
};

// Where the arguments that are no options may stand.
enum class Operands {
  end_options,  // the first of them ends the options
  anywhere,     // among the options
};

// One step of the parse.
struct OptionEvent {
  enum class Kind {
    option,         // one of the options
    help,           // -h or --help
    missing_value,  // an option that takes a value came last without one
    unknown,        // another option, an ambiguous prefix, or a value given to an option that
                    // takes none
  };
  Kind kind = Kind::option;
  // option: its index among the options and its value ("" for an option that takes none).
  size_t index = 0;
  std::string value;
  // missing_value, unknown: the argument before the one the parse stood at when it failed (for
  // a long option, the option itself).
  std::string argument;
};

struct ParsedOptions {
  // Every option in the order of the arguments, failures included: a command stops at the
  // first one it refuses.
  std::vector<OptionEvent> events;
  // The arguments that are no options, in their order, without the "--" that ends the options.
  std::vector<std::string> operands;
};

// Parses `args` (without the program's name; `program` stands before them). Uses getopt_long's
// global state: one parse at a time.
ParsedOptions parse_long_options(std::string_view program, const std::vector<std::string>& args,
                                 const std::vector<LongOption>& options, Operands operands);

// How the engine's own command line reads, in either of its modes.
struct EngineOptions {
  enum class Outcome { read, help, refused };
  Outcome outcome = Outcome::read;
  // refused: why, in the engine's words.
  std::string why;
};

// Walks the engine's options in order: `take` receives each one and may refuse it with its
// reason; help, a missing value, an unknown option, an operand, or no option at index
// `required` end the walk in the words both modes of the engine use.
EngineOptions read_engine_options(
    const ParsedOptions& parsed, size_t required, const std::string& required_name,
    const std::function<std::optional<std::string>(const OptionEvent&)>& take);

}  // namespace vardelin
