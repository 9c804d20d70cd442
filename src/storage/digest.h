#pragma once

// Content fingerprints: SHA-256 as 64 lower-case hex digits, and canonical JSON bytes.
//
//   std::string h = vardelin::digest(bytes);
//   std::string policy_hash = vardelin::digest(vardelin::encoded(policy));

#include <string>
#include <string_view>

#include "common/json.h"

namespace vardelin {

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string digest(std::string_view bytes);

// Canonical JSON bytes of a value: keys sorted, two-space indentation, no final line feed.
std::string encoded(const Json& value);

}  // namespace vardelin
