#include "pdf/content_work.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pdf/mupdf_handles.h"
#include "pdf/pdf.h"

namespace vardelin::pdf::detail {

namespace {

constexpr const char* UNREADABLE = REASON_UNREADABLE.data();
// Streams called within streams deeper than this make the page too costly.
constexpr int MAX_DEPTH = 32;
constexpr size_t CHUNK = 4096;
// A longer name calls nothing that a page may hold.
constexpr size_t MAX_NAME = 127;
// A run of n glyphs in one text object costs n * n / 2 / GLYPH_RUN_DIVISOR units beyond its
// bytes: MuPDF grows the run by 36 glyphs at a time and copies it whole each time, and a glyph
// copied costs a few times less than a byte of content interpreted. A page of text set as one
// text object (5,000 glyphs) adds some 50,000 units; 270,000 glyphs in one object, which takes
// minutes, add more than the bound.
constexpr std::uint64_t GLYPH_RUN_DIVISOR = 256;

// The operators through which content calls more content, by the name before them.
enum class Call { NONE, DO, GS, PATTERN, FONT, IMAGE_DATA };

Call call_of(const std::string& keyword) {
  if (keyword == "Do") {
    return Call::DO;
  }
  if (keyword == "gs") {
    return Call::GS;
  }
  if (keyword == "scn" || keyword == "SCN") {
    return Call::PATTERN;
  }
  if (keyword == "Tf") {
    return Call::FONT;
  }
  if (keyword == "ID") {
    return Call::IMAGE_DATA;
  }
  return Call::NONE;
}

bool is_space(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_delimiter(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}

// Splits content into tokens as far as finding the calls needs: names, keywords, and what
// must not be read as either (strings, comments, inline image data). Fed a byte, or a run of
// string or comment, at a time, so that a token may run over two chunks.
class Scanner {
 public:
  // Takes one byte; returns the call that it completes, if any, with its name in `name()`.
  Call feed(unsigned char c) {
    switch (m_state) {
      case State::STRING:
        add_glyphs(1);
        if (m_escape) {
          m_escape = false;
        } else if (c == '\\') {
          m_escape = true;
        } else if (c == '(') {
          ++m_depth;
        } else if (c == ')' && --m_depth == 0) {
          m_state = State::NONE;
        }
        return Call::NONE;
      case State::HEX:
        add_glyphs(1);
        if (c == '>') {
          m_state = State::NONE;
        }
        return Call::NONE;
      case State::COMMENT:
        if (c == '\n' || c == '\r') {
          m_state = State::NONE;
        }
        return Call::NONE;
      case State::IMAGE_DATA:
        image_byte(c);
        return Call::NONE;
      case State::LESS:
        // "<<" opens a dictionary; anything else a hexadecimal string.
        m_state = c == '<' || c == '>' ? State::NONE : State::HEX;
        return Call::NONE;
      case State::NAME:
        if (!is_space(c) && !is_delimiter(c)) {
          if (m_token.size() < MAX_NAME) {
            m_token.push_back(static_cast<char>(c));
          }
          return Call::NONE;
        }
        m_name = m_token;
        m_state = State::NONE;
        return start(c);
      case State::WORD:
        if (!is_space(c) && !is_delimiter(c)) {
          if (m_token.size() < MAX_NAME) {
            m_token.push_back(static_cast<char>(c));
          }
          return Call::NONE;
        }
        m_state = State::NONE;
        {
          const Call call = end_word();
          const Call next = start(c);
          return call != Call::NONE ? call : next;
        }
      case State::NONE:
        return start(c);
    }
    return Call::NONE;
  }

  // Takes the bytes from `data` on that can change nothing but the work of glyphs, within a
  // string or a comment, all at once; returns how many (none when the next must be fed).
  size_t skip(const unsigned char* data, size_t size) {
    const unsigned char* end = data + size;
    const unsigned char* stop = data;
    if (m_state == State::STRING && !m_escape) {
      stop = std::find_if(data, end,
                          [](unsigned char c) { return c == '\\' || c == '(' || c == ')'; });
      add_glyphs(static_cast<std::uint64_t>(stop - data));
    } else if (m_state == State::HEX) {
      stop = std::find(data, end, '>');
      add_glyphs(static_cast<std::uint64_t>(stop - data));
    } else if (m_state == State::COMMENT) {
      stop = std::find_if(data, end, [](unsigned char c) { return c == '\n' || c == '\r'; });
    }
    return static_cast<size_t>(stop - data);
  }

  // Ends the last token at the end of the content.
  Call finish() {
    if (m_state == State::WORD) {
      m_state = State::NONE;
      return end_word();
    }
    return Call::NONE;
  }

  const std::string& name() const { return m_called; }

  // Work of the glyphs shown so far beyond their bytes: MuPDF grows a text object's run of
  // glyphs a few at a time, copying it whole each time, so a run costs the square of its length.
  size_t glyph_work() const { return static_cast<size_t>(m_glyph_pairs / GLYPH_RUN_DIVISOR); }

 private:
  enum class State { NONE, STRING, HEX, LESS, COMMENT, NAME, WORD, IMAGE_DATA };

  Call start(unsigned char c) {
    m_token.clear();
    if (is_space(c) || c == ')' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}') {
      return Call::NONE;
    }
    switch (c) {
      case '(':
        m_state = State::STRING;
        m_depth = 1;
        m_escape = false;
        break;
      case '<':
        m_state = State::LESS;
        break;
      case '%':
        m_state = State::COMMENT;
        break;
      case '/':
        m_state = State::NAME;
        break;
      default:
        m_state = State::WORD;
        m_token.push_back(static_cast<char>(c));
        break;
    }
    return Call::NONE;
  }

  // A keyword calls what the name before it names; a number keeps that name as an operand.
  Call end_word() {
    const unsigned char first = static_cast<unsigned char>(m_token[0]);
    if ((first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.') {
      return Call::NONE;
    }
    if (m_token == "BT" || m_token == "ET") {
      m_run = 0;
    }
    const Call call = call_of(m_token);
    if (call == Call::IMAGE_DATA) {
      // One whitespace byte follows the keyword, then the data.
      m_state = State::IMAGE_DATA;
      m_window = 0;
      m_image_seen = 0;
      m_name.clear();
      return Call::NONE;
    }
    m_called = m_name;
    m_name.clear();
    return call == Call::NONE || m_called.empty() ? Call::NONE : call;
  }

  // Adds `count` glyphs to the run: the run's length after each, summed.
  void add_glyphs(std::uint64_t count) {
    m_glyph_pairs += count * m_run + count * (count + 1) / 2;
    m_run += count;
  }

  // Inline image data ends where whitespace, "EI" and whitespace follow one another.
  void image_byte(unsigned char c) {
    m_window = (m_window << 8) | c;
    ++m_image_seen;
    if (m_image_seen >= 5 && is_space(static_cast<unsigned char>(m_window >> 24)) &&
        ((m_window >> 8) & 0xFFFFu) == (('E' << 8) | 'I') && is_space(c)) {
      m_state = State::NONE;
    }
  }

  State m_state = State::NONE;
  int m_depth = 0;
  bool m_escape = false;
  std::string m_token;
  std::string m_name;
  std::string m_called;
  std::uint32_t m_window = 0;
  size_t m_image_seen = 0;
  // Bytes of strings in the current text object, and the sum of its lengths as it grew.
  std::uint64_t m_run = 0;
  std::uint64_t m_glyph_pairs = 0;
};

// Reads up to `size` bytes; 0 at the end, or where the stream can no longer be read, which is
// also where the interpreter stops reading it.
size_t read_some(fz_context* ctx, fz_stream* in, unsigned char* data, size_t size) {
  size_t got = 0;
  fz_var(got);
  fz_try(ctx) {
    got = fz_read(ctx, in, data, size);
  }
  fz_catch(ctx) {
    got = 0;
  }
  return got;
}

// A stream opened for reading its decoded bytes; none when it cannot be opened, which the
// interpreter also passes over.
fz_stream* open_or_none(fz_context* ctx, pdf_obj* stream) {
  fz_stream* in = nullptr;
  fz_var(in);
  fz_try(ctx) {
    in = pdf_open_stream(ctx, stream);
  }
  fz_catch(ctx) {
    in = nullptr;
  }
  return in;
}

class PageWork {
 public:
  PageWork(fz_context* ctx, size_t limit) : m_ctx(ctx), m_limit(limit) {}

  // Work of one use of `stream` drawn with `resources` at `depth` calls below the page,
  // capped just past the limit.
  size_t stream_work(pdf_obj* stream, pdf_obj* resources, int depth) {
    if (depth > MAX_DEPTH) {
      return m_limit + 1;
    }
    fz_context* ctx = m_ctx;
    const int num = guarded(ctx, UNREADABLE, [&] { return pdf_to_num(ctx, stream); });
    if (m_active.count(num) != 0) {
      // The interpreter does not draw a form within itself.
      return 0;
    }
    const std::pair<int, pdf_obj*> key{num, resources};
    if (auto known = m_known.find(key); known != m_known.end()) {
      return known->second;
    }
    StreamPtr in = own(ctx, open_or_none(ctx, stream));
    size_t work = depth > 0 ? FORM_USE_WORK : 0;
    if (in) {
      m_active.insert(num);
      Scanner scanner;
      std::vector<unsigned char> chunk(CHUNK);
      size_t got = 0;
      const auto total = [&] { return work + scanner.glyph_work(); };
      while (total() <= m_limit && (got = read_some(ctx, in.get(), chunk.data(), CHUNK)) > 0) {
        work += got;
        for (size_t i = 0; i < got && total() <= m_limit;) {
          const size_t run = scanner.skip(chunk.data() + i, got - i);
          if (run > 0) {
            i += run;
            continue;
          }
          const Call call = scanner.feed(chunk[i++]);
          if (call != Call::NONE) {
            work += call_work(call, scanner.name(), resources, depth);
          }
        }
      }
      if (total() <= m_limit) {
        work += call_work(scanner.finish(), scanner.name(), resources, depth);
      }
      work = total();
      m_active.erase(num);
    }
    work = std::min(work, m_limit + 1);
    m_known.emplace(key, work);
    return work;
  }

  // Work of the appearance streams of every annotation of the page.
  size_t annotations_work(pdf_obj* page) {
    fz_context* ctx = m_ctx;
    const int count = guarded(ctx, UNREADABLE, [&] {
      return pdf_array_len(ctx, pdf_dict_get(ctx, page, PDF_NAME(Annots)));
    });
    size_t work = 0;
    for (int i = 0; i < count && work <= m_limit; ++i) {
      pdf_obj* normal = guarded(ctx, UNREADABLE, [&] {
        return pdf_dict_getp(ctx, pdf_array_get(ctx, pdf_dict_get(ctx, page, PDF_NAME(Annots)), i),
                             "AP/N");
      });
      work += appearance_work(normal);
    }
    return work;
  }

 private:
  // An appearance is one stream, or a dictionary of streams by state.
  size_t appearance_work(pdf_obj* normal) {
    fz_context* ctx = m_ctx;
    if (guarded(ctx, UNREADABLE, [&] { return pdf_is_stream(ctx, normal); })) {
      return stream_work(normal, resources_of(normal, nullptr), 1);
    }
    const int states = guarded(ctx, UNREADABLE, [&] { return pdf_dict_len(ctx, normal); });
    size_t work = 0;
    for (int i = 0; i < states && work <= m_limit; ++i) {
      pdf_obj* state = guarded(ctx, UNREADABLE, [&] { return pdf_dict_get_val(ctx, normal, i); });
      if (guarded(ctx, UNREADABLE, [&] { return pdf_is_stream(ctx, state); })) {
        work += stream_work(state, resources_of(state, nullptr), 1);
      }
    }
    return work;
  }

  // A stream's own resources, or those of the content that calls it.
  pdf_obj* resources_of(pdf_obj* stream, pdf_obj* inherited) {
    fz_context* ctx = m_ctx;
    pdf_obj* own_resources = guarded(ctx, UNREADABLE, [&] {
      return pdf_resolve_indirect(ctx, pdf_dict_get(ctx, stream, PDF_NAME(Resources)));
    });
    return guarded(ctx, UNREADABLE, [&] { return pdf_is_dict(ctx, own_resources); }) ? own_resources
                                                                                     : inherited;
  }

  // The resource of `category` named `name` in `resources`, as it is referred to: a stream
  // is read through its reference.
  pdf_obj* resource(pdf_obj* resources, pdf_obj* category, const std::string& name) {
    fz_context* ctx = m_ctx;
    const char* key = name.c_str();
    return guarded(ctx, UNREADABLE,
                   [&] { return pdf_dict_gets(ctx, pdf_dict_get(ctx, resources, category), key); });
  }

  bool is(pdf_obj* dict, pdf_obj* key, pdf_obj* value) {
    fz_context* ctx = m_ctx;
    return guarded(ctx, UNREADABLE,
                   [&] { return pdf_name_eq(ctx, pdf_dict_get(ctx, dict, key), value) != 0; });
  }

  size_t call_work(Call call, const std::string& name, pdf_obj* resources, int depth) {
    fz_context* ctx = m_ctx;
    switch (call) {
      case Call::DO: {
        pdf_obj* xobject = resource(resources, PDF_NAME(XObject), name);
        if (is(xobject, PDF_NAME(Subtype), PDF_NAME(Form))) {
          return stream_work(xobject, resources_of(xobject, resources), depth + 1);
        }
        return 0;
      }
      case Call::GS: {
        pdf_obj* group = guarded(ctx, UNREADABLE, [&] {
          return pdf_dict_getp(ctx, resource(resources, PDF_NAME(ExtGState), name), "SMask/G");
        });
        if (guarded(ctx, UNREADABLE, [&] { return pdf_is_stream(ctx, group); })) {
          return stream_work(group, resources_of(group, resources), depth + 1);
        }
        return 0;
      }
      case Call::PATTERN: {
        pdf_obj* pattern = resource(resources, PDF_NAME(Pattern), name);
        const bool tiling = guarded(ctx, UNREADABLE, [&] {
          return pdf_is_stream(ctx, pattern) &&
                 pdf_dict_get_int(ctx, pattern, PDF_NAME(PatternType)) == 1;
        });
        return tiling ? stream_work(pattern, resources_of(pattern, resources), depth + 1) : 0;
      }
      case Call::FONT:
        return font_work(resource(resources, PDF_NAME(Font), name), resources, depth);
      case Call::NONE:
      case Call::IMAGE_DATA:
        break;
    }
    return 0;
  }

  // A Type 3 font runs its glyph procedures when it is loaded: once per page is counted.
  size_t font_work(pdf_obj* font, pdf_obj* resources, int depth) {
    fz_context* ctx = m_ctx;
    pdf_obj* dict = guarded(ctx, UNREADABLE, [&] { return pdf_resolve_indirect(ctx, font); });
    if (!is(font, PDF_NAME(Subtype), PDF_NAME(Type3)) || !m_fonts.insert(dict).second) {
      return 0;
    }
    pdf_obj* procs =
        guarded(ctx, UNREADABLE, [&] { return pdf_dict_get(ctx, font, PDF_NAME(CharProcs)); });
    pdf_obj* font_resources = resources_of(font, resources);
    const int count = guarded(ctx, UNREADABLE, [&] { return pdf_dict_len(ctx, procs); });
    size_t work = 0;
    for (int i = 0; i < count && work <= m_limit; ++i) {
      pdf_obj* proc = guarded(ctx, UNREADABLE, [&] { return pdf_dict_get_val(ctx, procs, i); });
      if (guarded(ctx, UNREADABLE, [&] { return pdf_is_stream(ctx, proc); })) {
        work += stream_work(proc, font_resources, depth + 1);
      }
    }
    return work;
  }

  fz_context* m_ctx;
  size_t m_limit;
  // Work of each stream already counted, by its object and the resources it was drawn with.
  std::map<std::pair<int, pdf_obj*>, size_t> m_known;
  std::set<int> m_active;
  std::set<pdf_obj*> m_fonts;
};

}  // namespace

size_t page_work(fz_context* ctx, pdf_obj* page, size_t limit) {
  PageWork counter(ctx, limit);
  pdf_obj* resources = guarded(ctx, UNREADABLE, [&] {
    return pdf_resolve_indirect(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources)));
  });
  pdf_obj* contents =
      guarded(ctx, UNREADABLE, [&] { return pdf_dict_get(ctx, page, PDF_NAME(Contents)); });
  size_t work = 0;
  if (guarded(ctx, UNREADABLE, [&] { return pdf_is_array(ctx, contents); })) {
    const int parts = guarded(ctx, UNREADABLE, [&] { return pdf_array_len(ctx, contents); });
    for (int i = 0; i < parts && work <= limit; ++i) {
      pdf_obj* part = guarded(ctx, UNREADABLE, [&] { return pdf_array_get(ctx, contents, i); });
      work += counter.stream_work(part, resources, 0);
    }
  } else {
    work = counter.stream_work(contents, resources, 0);
  }
  if (work <= limit) {
    work += counter.annotations_work(page);
  }
  return std::min(work, limit + 1);
}

}  // namespace vardelin::pdf::detail
