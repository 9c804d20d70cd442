#pragma once

// The built-in detectors (e-mail addresses, French telephone numbers, IBANs, text already
// shaped like a numbered tag) and the canonical values of what they find. Each detector is
// defined by its regular expression (compiled once per process); the find_ functions give
// exactly the matches of that expression's left-to-right search in one quick pass.
//
//   for (const auto& m : vardelin::find_phones(text)) {
//     std::u32string key = vardelin::phone_canonical(text.substr(m.start, m.end - m.start));
//   }

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/regex.h"

namespace vardelin {

// Total IBAN length per country, in the order the IBAN pattern tries them.
inline constexpr std::array<std::pair<std::string_view, int>, 9> IBAN_LENGTHS = {{
    {"FR", 27},
    {"BE", 16},
    {"DE", 22},
    {"ES", 24},
    {"IT", 27},
    {"GB", 22},
    {"NL", 18},
    {"CH", 21},
    {"LU", 20},
}};

// The e-mail pattern (case-insensitive).
const Regex& email_pattern();

// The French telephone pattern (case-sensitive).
const Regex& phone_pattern();

// The IBAN pattern source built from IBAN_LENGTHS.
std::string iban_pattern_source();

// The IBAN pattern (case-insensitive).
const Regex& iban_pattern();

// Text shaped like a numbered tag, such as [VARDELIN_3] (case-sensitive).
const Regex& tag_shaped_pattern();

// Every match of the e-mail pattern, left to right.
std::vector<TextSpan> find_emails(std::u32string_view text);

// Every match of the telephone pattern, left to right.
std::vector<TextSpan> find_phones(std::u32string_view text);

// Every match of the IBAN pattern, left to right.
std::vector<TextSpan> find_ibans(std::u32string_view text);

// Every match of the tag-shaped pattern, left to right.
std::vector<TextSpan> find_tag_shaped(std::u32string_view text);

// Canonical value of a telephone number: normalised, separators removed, national form
// beginning with 0 for +33 and 0033.
std::u32string phone_canonical(std::u32string_view number);

// Canonical value of an IBAN: normalised, separators removed.
std::u32string iban_canonical(std::u32string_view iban);

}  // namespace vardelin
