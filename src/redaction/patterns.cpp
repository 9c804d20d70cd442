#include "redaction/patterns.h"

#include "common/unicode.h"
#include "redaction/rules.h"

namespace vardelin {
namespace {

// Whitespace, parentheses, full stops and hyphens do not belong to a number's value.
std::u32string without_separators(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (!is_whitespace(c) && c != U'(' && c != U')' && c != U'.' && c != U'-') {
      out += c;
    }
  }
  return out;
}

std::u32string national(std::u32string_view rest) {
  const size_t digits = rest.find_first_not_of(U'0');
  return U"0" + std::u32string(digits == std::u32string_view::npos ? U"" : rest.substr(digits));
}

}  // namespace

const Regex& email_pattern() {
  static const Regex pattern(R"((?<![\w.+-])[\w.!#$%&'*+/=?^`{|}~-]+@[\w-]+(?:\.[\w-]+)+(?![\w-]))",
                             Regex::caseless);
  return pattern;
}

const Regex& phone_pattern() {
  static const Regex pattern(
      R"((?<!\w)(?:0[1-9]|(?:\+33|0033)[ .\x{a0}-]?(?:\(0\)[ .\x{a0}-]?)?[1-9])(?:[ .\x{a0}-]?\d{2}){4}(?!\d))");
  return pattern;
}

std::string iban_pattern_source() {
  std::string source = R"((?<!\w)(?:)";
  for (size_t i = 0; i < IBAN_LENGTHS.size(); ++i) {
    const auto& [country, length] = IBAN_LENGTHS[i];
    if (i > 0) {
      source += '|';
    }
    source += country;
    source += R"(\d{2}(?:[ \x{a0}-]?[A-Z0-9]){)" + std::to_string(length - 4) + "}";
  }
  source += ")(?![A-Z0-9])";
  return source;
}

const Regex& iban_pattern() {
  static const Regex pattern(iban_pattern_source(), Regex::caseless);
  return pattern;
}

const Regex& tag_shaped_pattern() {
  static const Regex pattern(R"(\[[A-Z][A-Z_]*_[0-9]+\])");
  return pattern;
}

std::u32string phone_canonical(std::u32string_view number) {
  const std::u32string digits = without_separators(normalize(number));
  const std::u32string_view view(digits);
  if (view.starts_with(U"+33")) {
    return national(view.substr(3));
  }
  if (view.starts_with(U"0033")) {
    return national(view.substr(4));
  }
  return digits;
}

std::u32string iban_canonical(std::u32string_view iban) {
  return without_separators(normalize(iban));
}

}  // namespace vardelin
