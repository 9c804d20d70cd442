#include "common/utf8.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>

#include "common/errors.h"
#include "common/large_text.h"

namespace vardelin {
size_t decode_one(std::string_view s, size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return 0;
  }
  out = c;
  return len;
}

namespace {

// Bytes beyond the first of one valid code point in UTF-8. Shifts and tests for zero rather
// than unsigned comparisons, and 32-bit results: loops over it then vectorise well.
uint32_t extra_bytes(char32_t c) {
  return static_cast<uint32_t>((c >> 7) != 0) + static_cast<uint32_t>((c >> 11) != 0) +
         static_cast<uint32_t>((c >> 16) != 0);
}

// Code points that UTF-8 cannot carry: surrogates and values above U+10FFFF.
uint32_t unencodable(char32_t c) {
  return static_cast<uint32_t>((c >> 11) == 0x1B) | static_cast<uint32_t>((c >> 16) > 0x10);
}

// Texts are counted in chunks whose counts fit 32 bits.
constexpr size_t COUNT_CHUNK = size_t{1} << 24;

}  // namespace

std::u32string decode_utf8(std::string_view bytes) {
  // Written through a pointer into a buffer of the largest possible size, cut at the end: no
  // capacity check per code point.
  std::u32string out;
  reserve_large(out, bytes.size());
  out.resize(bytes.size());
  char32_t* write = out.data();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  size_t i = 0;
  while (i < size) {
    // ASCII, which makes up most documents, sixteen bytes at a time: loops of fixed length that
    // the compiler vectorises.
    constexpr size_t BLOCK = 16;
    if (i + BLOCK <= size) {
      unsigned char any = 0;
      // Kept as a loop: unrolled first, it would not be vectorised.
#pragma GCC unroll 1
      for (size_t k = 0; k < BLOCK; ++k) {
        any |= data[i + k];
      }
      if (any < 0x80) {
        for (size_t k = 0; k < BLOCK; ++k) {
          write[k] = data[i + k];
        }
        write += BLOCK;
        i += BLOCK;
        continue;
      }
    }
    // Otherwise up to the end of this block one sequence at a time.
    const size_t stop = std::min(size, i + BLOCK);
    while (i < stop) {
      // ASCII and the two-byte sequences of accented Latin letters inline, the rest in full.
      const unsigned char b0 = data[i];
      if (b0 < 0x80) {
        *write++ = b0;
        ++i;
        continue;
      }
      if (b0 >= 0xC2 && b0 < 0xE0 && i + 1 < size && (data[i + 1] & 0xC0) == 0x80) {
        *write++ = (char32_t{b0 & 0x1Fu} << 6) | (data[i + 1] & 0x3Fu);
        i += 2;
        continue;
      }
      char32_t c = 0;
      const size_t n = decode_one(bytes, i, c);
      if (n == 0) {
        throw DecodeError("invalid UTF-8 at byte " + std::to_string(i));
      }
      *write++ = c;
      i += n;
    }
  }
  out.resize(static_cast<size_t>(write - out.data()));
  return out;
}

void check_utf8(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) {
    decode_utf8(bytes);  // throws, naming the first invalid byte
  }
}

bool is_valid_utf8(std::string_view bytes) {
  // simdjson's validator reads whole vectors at a time, several times faster than decoding;
  // it is as strict as decode_utf8 (no overlongs, surrogates or values above U+10FFFF).
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

size_t utf8_size(std::u32string_view text) {
  size_t bytes = text.size();
  for (size_t from = 0; from < text.size(); from += COUNT_CHUNK) {
    uint32_t extra = 0;
    for (char32_t c : text.substr(from, COUNT_CHUNK)) {
      extra += extra_bytes(c);
    }
    bytes += extra;
  }
  return bytes;
}

void append_utf8(std::string& out, std::u32string_view text) {
  // The exact size first, in loops without branches, then one write through a pointer.
  uint32_t invalid = 0;
  for (char32_t c : text) {
    invalid |= unencodable(c);
  }
  if (invalid != 0) {
    throw DecodeError("code point cannot be encoded as UTF-8");
  }
  const size_t bytes = utf8_size(text);
  const size_t start = out.size();
  out.resize(start + bytes);
  auto* write = reinterpret_cast<unsigned char*>(out.data() + start);
  const char32_t* read = text.data();
  const char32_t* const end = read + text.size();
  while (read != end) {
    // ASCII, sixteen code points at a time: loops of fixed length that the compiler vectorises.
    constexpr size_t BLOCK = 16;
    if (static_cast<size_t>(end - read) >= BLOCK) {
      char32_t any = 0;
#pragma GCC unroll 1
      for (size_t k = 0; k < BLOCK; ++k) {
        any |= read[k];
      }
      if (any < 0x80) {
        for (size_t k = 0; k < BLOCK; ++k) {
          write[k] = static_cast<unsigned char>(read[k]);
        }
        write += BLOCK;
        read += BLOCK;
        continue;
      }
    }
    // Otherwise up to the end of this block one code point at a time.
    const char32_t* const stop = read + std::min<size_t>(BLOCK, static_cast<size_t>(end - read));
    for (; read != stop; ++read) {
      const char32_t c = *read;
      if (c < 0x80) {
        *write++ = static_cast<unsigned char>(c);
      } else if (c < 0x800) {
        *write++ = static_cast<unsigned char>(0xC0 | (c >> 6));
        *write++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        *write++ = static_cast<unsigned char>(0xE0 | (c >> 12));
        *write++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        *write++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
      } else {
        *write++ = static_cast<unsigned char>(0xF0 | (c >> 18));
        *write++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        *write++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        *write++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
      }
    }
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  reserve_large(out, utf8_size(text));
  append_utf8(out, text);
  return out;
}

std::u32string decode_utf8_without_bom(std::string_view bytes) {
  if (bytes.starts_with(BYTE_ORDER_MARK)) {
    bytes.remove_prefix(BYTE_ORDER_MARK.size());
  }
  return decode_utf8(bytes);
}

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + length <= bytes.size() && is_valid_utf8(bytes.substr(i, length))) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace vardelin
