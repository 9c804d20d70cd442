/*
 * Handles label numbers as decimal text so they never overflow: stripping leading zeros, comparing
 * by length and then by digits, and adding one by carrying.
 */
#include "redaction/label_numbers.h"

namespace vardelin {

std::string_view without_leading_zeros(std::string_view digits) {
  const size_t first = digits.find_first_not_of('0');
  // Empty or all-zero input gives "0".
  return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
}

bool decimal_less(std::string_view a, std::string_view b) {
  // Without leading zeros, more digits means larger, so "9" < "10".
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string decimal_successor(std::string digits) {
  size_t i = digits.size();
  // Trailing nines become zeros and carry: "199" gives "200", and "99" gives "100".
  while (i > 0 && digits[i - 1] == '9') {
    digits[--i] = '0';
  }
  if (i == 0) {
    digits.insert(digits.begin(), '1');
  } else {
    ++digits[i - 1];
  }
  return digits;
}

std::optional<std::string_view> label_number(std::string_view label, std::string_view kind) {
  if (label.size() <= kind.size() || !label.starts_with(kind) || label[kind.size()] != '_') {
    return std::nullopt;
  }
  // The number follows the last underscore, so "VARDELIN_A_007" gives "7" and "VARDELIN_" gives
  // nothing.
  const std::string_view last = label.substr(label.rfind('_') + 1);
  if (last.empty() || last.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return without_leading_zeros(last);
}

}  // namespace vardelin
