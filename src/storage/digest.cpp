#include "storage/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace vardelin {

std::string digest(std::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), hash, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned i = 0; i < size; ++i) {
    out += HEX[hash[i] >> 4];
    out += HEX[hash[i] & 0xF];
  }
  return out;
}

std::string encoded(const Json& value) {
  return write_json(value, JsonLayout::canonical);
}

}  // namespace vardelin
