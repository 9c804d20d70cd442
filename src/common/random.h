#pragma once

// Randomness for ids, tokens and temporary names, from one replaceable source so that
// tests can fix it.
//
//   std::string id = vardelin::uuid4_hex();   // 32 lower-case hex digits

#include <cstddef>
#include <functional>
#include <string>

namespace vardelin {

// Fills `size` bytes; the default draws from OpenSSL's RAND_bytes.
using RandomSource = std::function<void(unsigned char* out, size_t size)>;

// Replaces the process's random source (tests); an empty function restores the default.
void set_random_source(RandomSource source);

// `size` random bytes.
std::string random_bytes(size_t size);

// A version-4 UUID written as 32 lower-case hex digits without hyphens.
std::string uuid4_hex();

// `size` random bytes written as 2 × `size` lower-case hex digits: a secret token.
std::string random_hex(size_t size);

// `length` random characters among the lower-case letters, digits and underscore.
std::string random_name(size_t length);

}  // namespace vardelin
