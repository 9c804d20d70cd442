/*
 * Checks quote_command_line against a table of argument lists, each with the exact POSIX and
 * Windows command line expected, then checks that the engine's build quotes for POSIX. In the
 * table, POSIX wraps an element in single quotes once it holds an empty string, whitespace, a
 * quote, a backslash, a non-ASCII letter, a carriage return or a shell character, and it writes an
 * inner single quote as '"'"'. Windows adds double quotes only for an empty element, a space or a
 * tab, and it escapes double quotes with backslashes.
 */
#include "integrations/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardelin {
namespace {

// One row: a case name shown by SCOPED_TRACE, the elements to quote and the exact line expected on
// each platform.
struct QuotingCase {
  const char* name;
  std::vector<std::string> elements;
  std::string posix;
  std::string windows;
};

TEST(QuoteCommandLineTest, QuotesEachElementForBothPlatforms) {
  // On Windows, only backslashes that run into a double quote or into the closing quote are
  // doubled: a, two backslashes, a quote and b becomes a followed by five backslashes (two
  // doubled, plus one escaping the quote) and then the quote. A lone trailing backslash in a bare
  // element stays single.
  const std::vector<QuotingCase> cases = {
      {"empty element", {"run", ""}, "run ''", "run \"\""},
      {"bare elements",
       {"/usr/bin/engine", "--agent-client", "a@b%c+d=e:f,g.h-i_j"},
       "/usr/bin/engine --agent-client a@b%c+d=e:f,g.h-i_j",
       "/usr/bin/engine --agent-client a@b%c+d=e:f,g.h-i_j"},
      {"space",
       {"/opt/Vardelin App/engine", "--hook"},
       "'/opt/Vardelin App/engine' --hook",
       "\"/opt/Vardelin App/engine\" --hook"},
      {"tab", {"a\tb"}, "'a\tb'", "\"a\tb\""},
      {"single quote", {"l'app"}, "'l'\"'\"'app'", "l'app"},
      {"single quote with a space", {"l'app x"}, "'l'\"'\"'app x'", "\"l'app x\""},
      {"double quote", {"say\"hi"}, "'say\"hi'", "say\\\"hi"},
      {"backslashes before a quote", {"a\\\\\"b"}, "'a\\\\\"b'", "a\\\\\\\\\\\"b"},
      {"backslashes inside",
       {"C:\\Program Files\\x"},
       "'C:\\Program Files\\x'",
       "\"C:\\Program Files\\x\""},
      {"backslashes at the end, enclosed",
       {"C:\\My Dir\\\\"},
       "'C:\\My Dir\\\\'",
       "\"C:\\My Dir\\\\\\\\\""},
      {"backslash at the end, bare", {"C:\\dir\\"}, "'C:\\dir\\'", "C:\\dir\\"},
      {"non-ASCII",
       {"/Users/zoé/Vardelin", "dossier’"},
       "'/Users/zoé/Vardelin' 'dossier’'",
       "/Users/zoé/Vardelin dossier’"},
      {"carriage return", {"a\rb"}, "'a\rb'", "a\rb"},
      {"shell characters", {"$HOME", "a;b", "*"}, "'$HOME' 'a;b' '*'", "$HOME a;b *"},
  };
  // Both platforms are checked per case, so one row can fail on one side only; the trace names the
  // row.
  for (const QuotingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_command_line(c.elements, Platform::posix), c.posix);
    EXPECT_EQ(quote_command_line(c.elements, Platform::windows), c.windows);
  }
}

TEST(QuoteCommandLineTest, TheEngineQuotesForPosix) {
  // HOST_PLATFORM is what the engine uses for its own command lines, and it must be the POSIX
  // rule.
  EXPECT_EQ(HOST_PLATFORM, Platform::posix);
}

}  // namespace
}  // namespace vardelin
