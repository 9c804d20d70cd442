#pragma once

// The built-in detectors (e-mail addresses, French telephone numbers, IBANs, text already
// shaped like a numbered tag) and the canonical values of what they find. Each pattern is
// compiled once per process.
//
//   for (const auto& m : vardelin::phone_pattern().find_all(text)) {
//     std::u32string key = vardelin::phone_canonical(text.substr(m.start, m.end - m.start));
//   }

#include <array>
#include <string>
#include <string_view>
#include <utility>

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

// Canonical value of a telephone number: normalised, separators removed, national form
// beginning with 0 for +33 and 0033.
std::u32string phone_canonical(std::u32string_view number);

// Canonical value of an IBAN: normalised, separators removed.
std::u32string iban_canonical(std::u32string_view iban);

}  // namespace vardelin
