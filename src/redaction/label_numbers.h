#pragma once

// The numbers that end labels ("VARDELIN_12"): decimal texts of any length, compared and
// counted on without converting them, so a label's number never overflows.

#include <optional>
#include <string>
#include <string_view>

namespace vardelin {

// Decimal numbers of any length, as written in labels: digits without leading zeros.
std::string_view without_leading_zeros(std::string_view digits);

// a < b for decimal texts without leading zeros.
bool decimal_less(std::string_view a, std::string_view b);

// The decimal text one more than `digits`.
std::string decimal_successor(std::string digits);

// The number at the end of a label of the kind (KIND_..._123), without leading zeros.
std::optional<std::string_view> label_number(std::string_view label, std::string_view kind);

}  // namespace vardelin
