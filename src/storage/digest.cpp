/*
 * Computes SHA-256 through OpenSSL's EVP interface as lower-case hex, either in one call or by
 * streaming parts through a digest context. encoded supplies canonical JSON bytes to hash.
 */
#include "storage/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "common/c_handle.h"

namespace vardelin {

namespace {

// High nibble first, so byte 0xAB becomes "ab". SHA-256's 32 bytes give 64 digits.
std::string hex(const unsigned char* hash, unsigned size) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned i = 0; i < size; ++i) {
    out += HEX[hash[i] >> 4];
    out += HEX[hash[i] & 0xF];
  }
  return out;
}

[[noreturn]] void failed() {
  throw std::runtime_error("SHA-256 failed");
}

}  // namespace

std::string digest(std::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), hash, &size, EVP_sha256(), nullptr) != 1) {
    failed();
  }
  return hex(hash, size);
}

std::string digest(std::initializer_list<std::string_view> parts) {
  // The handle frees the context on every exit, including when failed() throws.
  const CHandle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  // A null context, from a failed allocation, is rejected before it is used.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    failed();
  }
  for (std::string_view part : parts) {
    if (EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) {
      failed();
    }
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), hash, &size) != 1) {
    failed();
  }
  return hex(hash, size);
}

// With the canonical layout, equal values give equal bytes and therefore equal digests.
std::string encoded(const Json& value) {
  return write_json(value, JsonLayout::canonical);
}

}  // namespace vardelin
