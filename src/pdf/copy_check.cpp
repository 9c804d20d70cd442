#include "pdf/copy_check.h"

#include <algorithm>
#include <utility>

#include "common/errors.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "pdf/copy_text.h"
#include "redaction/literal_matcher.h"

namespace vardelin::pdf::detail {

namespace {

// Whitespace runs (page breaks included) as one space, so that a value read over a line or a
// page end is compared as the redactor read it.
std::u32string collapse_spaces(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  bool space = false;
  for (char32_t c : text) {
    if (is_whitespace(c) || separates_words(static_cast<int>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) {
      out.push_back(U' ');
    }
    space = false;
    out.push_back(c);
  }
  return out;
}

// The words of a copy's page, each split at the tags it holds, so that a tag read glued to
// a neighbour leaves the neighbour whole.
std::map<std::u32string, int> copy_words(const std::vector<Word>& words,
                                         const std::vector<std::u32string>& tags) {
  std::map<std::u32string, int> counts;
  for (const Word& word : words) {
    std::u32string text = nfc(word.text);
    for (const std::u32string& tag : tags) {
      for (size_t at = text.find(tag); at != std::u32string::npos; at = text.find(tag, at)) {
        text.replace(at, tag.size(), U" ");
      }
    }
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(U' ', start);
      end = end == std::u32string::npos ? text.size() : end;
      if (end > start) {
        ++counts[text.substr(start, end - start)];
      }
      start = end + 1;
    }
  }
  return counts;
}

// Refuses a copy that a reader cannot take as it is, or that lost words that are no values:
// it must open without repair, hold as many pages as its source, and read on each page every
// word of `keep`. Such a copy cannot be trusted to show the document; it is unreadable.
void check_copy_whole(const OpenDocument& doc, const PageWordCounts& keep,
                      const std::vector<std::u32string>& tags) {
  fz_context* ctx = doc.ctx();
  pdf_document* pdf = doc.pdf();
  if (guarded(ctx, UNREADABLE, [&] { return pdf_was_repaired(ctx, pdf); }) ||
      static_cast<size_t>(doc.page_count()) != keep.size()) {
    throw PdfError(std::string(REASON_UNREADABLE));
  }
  for (int number = 0; number < doc.page_count(); ++number) {
    std::map<std::u32string, int> read = copy_words(page_words(doc, number), tags);
    for (const auto& [text, count] : keep[static_cast<size_t>(number)]) {
      if (read[text] < count) {
        throw PdfError(std::string(REASON_UNREADABLE));
      }
    }
  }
}

// The spans' tags, each once, in order of first use.
std::vector<std::u32string> tags_of(const std::vector<Replacement>& spans) {
  std::vector<std::u32string> tags;
  for (const Replacement& span : spans) {
    std::u32string tag = decode_utf8("[" + span.label + "]");
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) {
      tags.push_back(std::move(tag));
    }
  }
  return tags;
}

// The replaced values to search for, each once, as collapse_spaces reads them: none empty and
// none that reads as a tag.
std::vector<std::u32string> values_of(std::u32string_view text,
                                      const std::vector<Replacement>& spans,
                                      const std::vector<std::u32string>& tags) {
  std::vector<std::u32string> values;
  for (const Replacement& span : spans) {
    std::u32string value = collapse_spaces(nfc(text.substr(span.start, span.end - span.start)));
    if (!value.empty() && std::find(tags.begin(), tags.end(), value) == tags.end() &&
        std::find(values.begin(), values.end(), value) == values.end()) {
      values.push_back(std::move(value));
    }
  }
  return values;
}

// Opens the copy, checks it whole, and returns, when `readable` is asked for, everything in it
// that some reader could show as text (UTF-8). The copy is closed on return.
std::string open_checked(std::string_view copy, const PageWordCounts& keep,
                         const std::vector<std::u32string>& tags, bool readable) {
  const OpenDocument doc(copy);
  check_copy_whole(doc, keep, tags);
  if (!readable) {
    return {};
  }
  fz_context* ctx = doc.ctx();
  pdf_document* pdf = doc.pdf();
  for (int number = 0; number < doc.page_count(); ++number) {
    doc.charge_page(number);
  }
  const BufferPtr buffer =
      own(ctx, guarded(ctx, REASON_LEAK.data(), [&] { return readable_text(ctx, pdf); }));
  unsigned char* data = nullptr;
  const size_t length = fz_buffer_storage(ctx, buffer.get(), &data);
  return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace

PageWordCounts words_to_keep(const OpenDocument& doc, const PageWords& pages,
                             const BuiltText& built, const std::vector<Replacement>& spans) {
  std::vector<bool> touched(built.index.size(), false);
  for (const Replacement& span : spans) {
    for (auto it = first_touched(built, span.start);
         it != built.index.end() && it->start < span.end; ++it) {
      touched[static_cast<size_t>(it - built.index.begin())] = true;
    }
  }
  PageWordCounts keep(pages.size());
  size_t entry = 0;
  for (size_t page = 0; page < pages.size(); ++page) {
    for (const Word& word : pages[page]) {
      if (!touched[entry++]) {
        ++keep[page][nfc(word.text)];
      }
    }
  }
  fz_context* ctx = doc.ctx();
  for (size_t page = 0; page < pages.size(); ++page) {
    const int number = static_cast<int>(page);
    const bool annotated = guarded(ctx, UNREADABLE, [&] {
      pdf_obj* obj = pdf_lookup_page_obj(ctx, doc.pdf(), number);
      return pdf_array_len(ctx, pdf_dict_get(ctx, obj, PDF_NAME(Annots))) > 0;
    });
    if (!annotated) {
      continue;
    }
    std::map<std::u32string, int> drawn;
    for (const Word& word : page_words(doc, number, true)) {
      ++drawn[nfc(word.text)];
    }
    for (auto& [text, count] : keep[page]) {
      count = std::min(count, drawn[text]);
    }
  }
  return keep;
}

void check_copy(std::string_view copy, std::u32string_view text,
                const std::vector<Replacement>& spans, const PageWordCounts& keep) {
  const std::vector<std::u32string> tags = tags_of(spans);
  const std::vector<std::u32string> values = values_of(text, spans, tags);
  const std::string readable = open_checked(copy, keep, tags, !values.empty());
  if (values.empty()) {
    return;
  }
  std::u32string decoded;
  try {
    decoded = decode_utf8(readable);
  } catch (const DecodeError&) {
    throw PdfError(std::string(REASON_LEAK));
  }
  const std::u32string found = collapse_spaces(nfc(decoded));
  if (!LiteralMatcher(values).find_all(found).empty()) {
    throw PdfError(std::string(REASON_LEAK));
  }
}

}  // namespace vardelin::pdf::detail
