#include "integrations/command_line.h"

#include <cstddef>
#include <string_view>

namespace vardelin {
namespace {

bool is_bare_posix(std::string_view element) {
  constexpr std::string_view SAFE = "@%+=:,./-_";
  for (const char c : element) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && SAFE.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void append_posix(std::string& out, std::string_view element) {
  if (element.empty()) {
    out += "''";
    return;
  }
  if (is_bare_posix(element)) {
    out += element;
    return;
  }
  out += '\'';
  for (const char c : element) {
    if (c == '\'') {
      // Close the quotation, add the quote inside double quotes, and open it again.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
}

void append_windows(std::string& out, std::string_view element) {
  const bool enclose = element.empty() || element.find_first_of(" \t") != std::string_view::npos;
  if (enclose) {
    out += '"';
  }
  size_t backslashes = 0;
  for (const char c : element) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The runtime halves a run of backslashes before a quote: double them, then escape it.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Before the closing quote the same halving applies; unquoted, trailing backslashes are literal.
  out.append(enclose ? 2 * backslashes : backslashes, '\\');
  if (enclose) {
    out += '"';
  }
}

}  // namespace

std::string quote_command_line(const std::vector<std::string>& elements, Platform platform) {
  std::string out;
  bool first = true;
  for (const std::string& element : elements) {
    if (!first) {
      out += ' ';
    }
    first = false;
    if (platform == Platform::windows) {
      append_windows(out, element);
    } else {
      append_posix(out, element);
    }
  }
  return out;
}

}  // namespace vardelin
