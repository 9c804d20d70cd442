#pragma once

// Content fingerprints: SHA-256 as 64 lower-case hex digits, and canonical JSON bytes.
//
//   std::string h = vardelin::digest(bytes);
//   std::string policy_hash = vardelin::digest(vardelin::encoded(policy));

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vardelin {

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string digest(std::string_view bytes);

// SHA-256 of the parts one after the other, as digest of their concatenation, without making it.
std::string digest(std::initializer_list<std::string_view> parts);

// Canonical JSON bytes of a value: keys sorted, two-space indentation, no final line feed.
std::string encoded(const Json& value);

}  // namespace vardelin
