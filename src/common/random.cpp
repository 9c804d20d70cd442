/*
 * Random bytes come from one process-wide source: a function installed by set_random_source, or
 * OpenSSL's RAND_bytes when none is set. The UUID, hex-token and name helpers all draw their bytes
 * through random_bytes, so replacing the source fixes every one of them.
 */
#include "common/random.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace vardelin {
namespace {

// A function-local static: it starts empty, and that means the OpenSSL default. set_random_source
// assigns into this same object.
RandomSource& source() {
  static RandomSource s;
  return s;
}

std::string hex(const std::string& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const unsigned char b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

}  // namespace

void set_random_source(RandomSource s) {
  source() = std::move(s);
}

std::string random_bytes(size_t size) {
  std::string out(size, '\0');
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  if (source()) {
    source()(data, size);
  } else if (RAND_bytes(data, static_cast<int>(size)) != 1) {
    throw std::runtime_error("no random bytes available");
  }
  return out;
}

std::string uuid4_hex() {
  std::string bytes = random_bytes(16);
  // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10, which are the
  // version-4 UUID version and variant bits.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  return hex(bytes);
}

std::string random_hex(size_t size) {
  return hex(random_bytes(size));
}

std::string random_name(size_t length) {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  constexpr unsigned kAlphabet = sizeof ALPHABET - 1;  // 37
  std::string out;
  while (out.size() < length) {
    // 256 % 37 is 34, so only bytes below 222 are kept. A whole round can fall short, so new
    // rounds of `length` bytes are drawn until the name is full.
    for (unsigned char b : random_bytes(length)) {
      // Rejection keeps the draw uniform over the 37 characters.
      if (b < 256 - (256 % kAlphabet) && out.size() < length) {
        out += ALPHABET[b % kAlphabet];
      }
    }
  }
  return out;
}

}  // namespace vardelin
