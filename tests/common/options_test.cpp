/*
 * Checks parse_long_options against a table of argument lists, turning each parse result into one
 * line of text so that a case can state its expected events and operands as a single string.
 * describe walks the events in order and names each option through its index into the shared
 * OPTIONS table. It then lists the operands after a bar. Each case also chooses whether operands
 * may sit among the options or end them.
 */
#include "common/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardelin {
namespace {

// event.index points into this table. "diff" being a prefix of "diffstat" is what the two prefix
// cases rely on: "--diff" matches its exact name, while "--dif" matches both names and is reported
// as unknown.
const std::vector<LongOption> OPTIONS = {{"width", true}, {"diff", false}, {"diffstat", false}};

// The events in one line ("width=5 help missing:--width unknown:--bogus"), then the operands.
std::string describe(const ParsedOptions& parsed) {
  std::string out;
  for (const OptionEvent& event : parsed.events) {
    switch (event.kind) {
      case OptionEvent::Kind::option:
        out += OPTIONS[event.index].name;
        // Only options that take a value print "=value". An empty value still shows as "width=",
        // and an option without a value shows its bare name.
        out += OPTIONS[event.index].takes_value ? "=" + event.value : "";
        break;
      case OptionEvent::Kind::help:
        out += "help";
        break;
      case OptionEvent::Kind::missing_value:
        out += "missing:" + event.argument;
        break;
      case OptionEvent::Kind::unknown:
        out += "unknown:" + event.argument;
        break;
    }
    // Every event, the last one included, is followed by a space, which is why each expected
    // string with events has " |" before the operands.
    out += ' ';
  }
  out += "|";
  for (const std::string& operand : parsed.operands) {
    out += ' ' + operand;
  }
  return out;
}

TEST(OptionsTest, ReadsLongOptionsAsGetoptLongDoes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // With end_options, the first operand ends option parsing, so in the "cmd" case "--width 5"
    // stays operands. With anywhere, operands are collected between options and only "--" stops
    // parsing.
    Operands operands;
    std::string expected;
  };
  const Case cases[] = {
      {"value in the next argument", {"--width", "5"}, Operands::end_options, "width=5 |"},
      {"value after an equals sign",
       {"--width=5", "--diff"},
       Operands::end_options,
       "width=5 diff |"},
      {"empty value after an equals sign", {"--width="}, Operands::end_options, "width= |"},
      {"a value that looks like an option",
       {"--width", "--diff"},
       Operands::end_options,
       "width=--diff |"},
      {"unambiguous prefix", {"--wi", "5", "--diffs"}, Operands::end_options, "width=5 diffstat |"},
      {"exact name before a longer one", {"--diff"}, Operands::end_options, "diff |"},
      {"ambiguous prefix", {"--dif"}, Operands::end_options, "unknown:--dif |"},
      {"short and long help", {"-h", "--help", "--he"}, Operands::end_options, "help help help |"},
      {"missing value", {"--diff", "--width"}, Operands::end_options, "diff missing:--width |"},
      {"unknown long option", {"--bogus"}, Operands::end_options, "unknown:--bogus |"},
      {"unknown short option", {"-x"}, Operands::end_options, "unknown:-x |"},
      {"value given to an option without one",
       {"--diff=yes"},
       Operands::end_options,
       "unknown:--diff=yes |"},
      {"every event in order after a failure",
       {"--bogus", "--width", "5", "-h"},
       Operands::end_options,
       "unknown:--bogus width=5 help |"},
      {"double dash ends the options",
       {"--diff", "--", "--width", "x"},
       Operands::anywhere,
       "diff | --width x"},
      {"first operand ends the options",
       {"--diff", "cmd", "--width", "5"},
       Operands::end_options,
       "diff | cmd --width 5"},
      {"operands among the options",
       {"a", "--width", "5", "b", "--diff"},
       Operands::anywhere,
       "width=5 diff | a b"},
      {"a lone dash is an operand", {"-", "--diff"}, Operands::anywhere, "diff | -"},
  };
  // Each case parses afresh after the one before stopped anywhere.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(parse_long_options("prog", c.args, OPTIONS, c.operands)), c.expected);
  }
}

}  // namespace
}  // namespace vardelin
