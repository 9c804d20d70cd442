/*
 * Compiles patterns with PCRE2 in 32-bit code units, so subjects are UTF-32 and every match
 * position is a code-point index. Before compiling, expand_classes rewrites \w, \s, \d, their
 * negations and \b into explicit classes built from the bodies that unicode.h declares. Regex
 * keeps only the compiled code. search runs one match from an offset; find_all repeats that match
 * along the subject; spans keeps the start and end of each match.
 */
#include "common/regex.h"

// Must come before pcre2.h so that the 32-bit code-unit names are the ones chosen, matching the
// char32_t subjects.
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <stdexcept>
#include <string>

#include "common/c_handle.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace vardelin {
namespace {

using MatchDataPtr = CHandle<pcre2_match_data, pcre2_match_data_free>;

std::string word_class() {
  std::string out = "[";
  out.append(WORD_CLASS_BODY);
  out += ']';
  return out;
}

}  // namespace

// Example: "\d+" becomes "[" + DIGIT_CLASS_BODY + "]+", and "[\w-]" becomes "[" + the word body +
// "-]". A negated shorthand inside a class throws, because a body cannot be negated from within a
// class. Any other escape, "\\" included, is copied as its two characters, so the character after
// an escaped backslash is not read as an escape.
std::string expand_classes(std::string_view pattern) {
  const std::string word(WORD_CLASS_BODY);
  const std::string space(SPACE_CLASS_BODY);
  const std::string digit(DIGIT_CLASS_BODY);
  const std::string w = word_class();
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      const char* body = nullptr;
      bool negated = false;
      switch (e) {
        case 'w':
          body = word.c_str();
          break;
        case 'W':
          body = word.c_str();
          negated = true;
          break;
        case 's':
          body = space.c_str();
          break;
        case 'S':
          body = space.c_str();
          negated = true;
          break;
        case 'd':
          body = digit.c_str();
          break;
        case 'D':
          body = digit.c_str();
          negated = true;
          break;
        case 'b':
          if (in_class) {
            throw std::logic_error("\\b inside a character class is not supported");
          }
          // The output is "(?:(?<=W)(?!W)|(?<!W)(?=W))" with W the word class: a word character
          // behind and none ahead, or the reverse.
          for (const char* piece : {"(?:(?<=", ")(?!", ")|(?<!", ")(?="}) {
            out += piece;
            out += w;
          }
          out += "))";
          continue;
        default:
          out += '\\';
          out += e;
          continue;
      }
      if (in_class) {
        if (negated) {
          throw std::logic_error("negated class shorthand inside a character class");
        }
        out += body;
      } else {
        out += negated ? "[^" : "[";
        out += body;
        out += ']';
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
        out += pattern[++i];
      }
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') {
        out += pattern[++i];
      }
      continue;
    }
    if (in_class && c == ']') {
      in_class = false;
    }
    out += c;
  }
  return out;
}

struct Regex::Impl {
  CHandle<pcre2_code, pcre2_code_free> code;
};

// The expansion is done on the UTF-8 text and then decoded, so the class bodies are inserted as
// UTF-8 too.
Regex::Regex(std::string_view pattern, unsigned flags) : m_impl(std::make_unique<Impl>()) {
  const std::u32string expanded = decode_utf8(expand_classes(pattern));
  uint32_t options = PCRE2_UTF;
  if ((flags & caseless) != 0) {
    options |= PCRE2_CASELESS;
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expanded.data()), expanded.size(),
                                   options, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, 256);
    // pcre2_get_error_message writes a message that ends in a null within the 256 units, so it can
    // be read as a C string of char32_t.
    std::u32string message(reinterpret_cast<const char32_t*>(buffer));
    throw std::logic_error("invalid pattern: " + encode_utf8(message));
  }
  m_impl->code.reset(code);
  // JIT is an optimisation only; the interpreter gives the same matches.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {

std::optional<Regex::Match> match_at(const pcre2_code* code, pcre2_match_data* data,
                                     std::u32string_view subject, size_t from, uint32_t options) {
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                             from, options, data, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) {
    return std::nullopt;
  }
  if (rc < 0) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(rc, buffer, 256);
    throw std::runtime_error("regex match failed: " +
                             encode_utf8(reinterpret_cast<const char32_t*>(buffer)));
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  const uint32_t pairs = pcre2_get_ovector_count(data);
  Regex::Match m;
  m.start = ov[0];
  m.end = ov[1];
  for (uint32_t g = 1; g < pairs; ++g) {
    // rc is one more than the highest group that was set. Groups from rc on are reported as npos
    // pairs.
    if (static_cast<int>(g) < rc) {
      m.groups.emplace_back(ov[2 * g], ov[2 * g + 1]);
    } else {
      m.groups.emplace_back(std::u32string_view::npos, std::u32string_view::npos);
    }
  }
  return m;
}

}  // namespace

std::optional<Regex::Match> Regex::search(std::u32string_view subject, size_t from) const {
  // An offset past the end gives no match here, where PCRE2 would report an error.
  if (from > subject.size()) {
    return std::nullopt;
  }
  // Fresh match data on each call, so calls share nothing but the compiled code.
  MatchDataPtr data(pcre2_match_data_create_from_pattern(m_impl->code.get(), nullptr));
  return match_at(m_impl->code.get(), data.get(), subject, from, 0);
}

std::vector<Regex::Match> Regex::find_all(std::u32string_view subject) const {
  std::vector<Match> out;
  MatchDataPtr data(pcre2_match_data_create_from_pattern(m_impl->code.get(), nullptr));
  size_t from = 0;
  uint32_t options = 0;
  while (from <= subject.size()) {
    auto m = match_at(m_impl->code.get(), data.get(), subject, from, options);
    if (!m) {
      break;
    }
    // The subject was checked on the first call; later calls skip the check.
    options = PCRE2_NO_UTF_CHECK;
    // An empty match moves on by one code point, so the loop always ends. Example: "a*" on "b"
    // gives [0,0) and [1,1), then from becomes 2, which is past the size of 1, and the loop stops.
    from = m->end > m->start ? m->end : m->end + 1;
    out.push_back(std::move(*m));
  }
  return out;
}

std::vector<TextSpan> Regex::spans(std::u32string_view subject) const {
  std::vector<TextSpan> out;
  for (const auto& m : find_all(subject)) {
    out.push_back({m.start, m.end});
  }
  return out;
}

}  // namespace vardelin
