#include "docx/docx.h"

#include <libxml/tree.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "common/unicode.h"
#include "common/utf8.h"
#include "docx/html_markdown.h"
#include "docx/word_html.h"
#include "docx/xml.h"
#include "docx/zip_reader.h"

namespace vardelin::docx {
namespace {

constexpr std::string_view W = WORD_NAMESPACE;

[[noreturn]] void exclude(std::string_view reason) {
  throw DocxError(std::string(reason));
}

std::string trim_blank(std::string text) {
  const std::size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) {
    return std::string();
  }
  const std::size_t last = text.find_last_not_of(" \t\n");
  return text.substr(first, last - first + 1);
}

void append_joined(std::string& out, std::string_view part, std::string_view separator) {
  if (part.empty()) {
    return;
  }
  if (!out.empty()) {
    out += separator;
  }
  out += part;
}

const std::string BREAK = encode_utf8(SECTION_BREAK);

// The text of one paragraph: t elements give their text, tab, br and cr a space; the other
// elements (deleted text, field instructions) nothing. Of an alternate-content block only one
// branch is read, so a text box that Word stores twice is not read twice.
void paragraph_walk(const xmlNode* node, std::string& out) {
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) {
      continue;
    }
    if (is_element(c, COMPATIBILITY_NAMESPACE, "AlternateContent")) {
      if (const xmlNode* branch = chosen_branch(c)) {
        paragraph_walk(branch, out);
      }
      continue;
    }
    if (in_namespace(c, W)) {
      const std::string_view name = view(c->name);
      if (name == "t") {
        append_text_children(c, out);
      } else if (name == "tab" || name == "br" || name == "cr") {
        out += ' ';
      }
    }
    paragraph_walk(c, out);
  }
}

// Collects the text of every paragraph below the node, outer paragraphs before the ones nested
// in them (a text box paragraph is part of its anchor's text and also a paragraph of its own).
void collect_paragraphs(const xmlNode* node, std::string& out) {
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) {
      continue;
    }
    if (is_element(c, COMPATIBILITY_NAMESPACE, "AlternateContent")) {
      if (const xmlNode* branch = chosen_branch(c)) {
        collect_paragraphs(branch, out);
      }
      continue;
    }
    if (is_element(c, W, "p")) {
      std::string text;
      paragraph_walk(c, text);
      append_joined(out, text, "\n");
    }
    collect_paragraphs(c, out);
  }
}

std::string paragraph_text(const xmlNode* element) {
  std::string out;
  collect_paragraphs(element, out);
  return out;
}

// Runs one step over its own opening of the archive. A damaged archive or entry leaves the step
// without text; any other failure excludes the document.
std::string archive_step(std::string_view bytes, InflateBudget& budget,
                         const std::function<std::string(const ZipReader&)>& step) {
  try {
    const ZipReader zip(bytes, &budget);
    return step(zip);
  } catch (const ZipError& e) {
    if (e.failure() == ZipFailure::not_zip || e.failure() == ZipFailure::damaged) {
      return std::string();
    }
    exclude(REASON_UNREADABLE);
  } catch (const XmlError&) {
    exclude(REASON_UNREADABLE);
  }
}

std::string headers_and_footers(const ZipReader& zip) {
  std::vector<std::string> names;
  for (std::string& name : zip.names()) {
    if (name.starts_with("word/header") || name.starts_with("word/footer")) {
      names.push_back(std::move(name));
    }
  }
  // Byte order of UTF-8 is code point order.
  std::sort(names.begin(), names.end());
  zip.check_room(names);
  std::string out;
  for (const std::string& name : names) {
    const XmlDocument doc = parse_xml(zip.read(name));
    append_joined(out, paragraph_text(xmlDocGetRootElement(doc.get())), BREAK);
  }
  return out;
}

std::string notes(const ZipReader& zip, std::string_view part, std::string_view element) {
  if (!zip.contains(part)) {
    return std::string();
  }
  const XmlDocument doc = parse_xml(zip.read(part));
  std::string out;
  for (const xmlNode* c = xmlDocGetRootElement(doc.get())->children; c; c = c->next) {
    if (!is_element(c, W, element)) {
      continue;
    }
    const std::string_view type = view(attribute(c, W, "type"));
    if (type == "separator" || type == "continuationSeparator") {
      continue;
    }
    append_joined(out, paragraph_text(c), BREAK);
  }
  return out;
}

thread_local std::size_t last_inflated = 0;

// Records what one conversion inflated, on every way out of it.
struct InflatedRecord {
  const InflateBudget& budget;
  ~InflatedRecord() { last_inflated = budget.spent(); }
};

}  // namespace

std::size_t last_inflated_bytes() {
  return last_inflated;
}

std::u32string to_markdown(std::string_view docx_bytes) {
  // Only the body, headers, footers and notes are ever inflated; comments, custom XML and
  // document properties are not read and so cannot reach the text.
  InflateBudget budget(MAX_DOCUMENT_BYTES, MAX_DOCUMENT_MARKUP);
  const InflatedRecord record{budget};
  std::string html;
  try {
    html = word_to_html(docx_bytes, &budget);
  } catch (const WordHtmlError& e) {
    if (e.not_zip() && docx_bytes.starts_with(OLE_SIGNATURE)) {
      exclude(REASON_PROTECTED);
    }
    exclude(REASON_UNREADABLE);
  }
  std::string text;
  try {
    text = trim_blank(html_to_markdown(html));
  } catch (const XmlError&) {
    exclude(REASON_UNREADABLE);
  }
  const std::string parts[] = {
      archive_step(docx_bytes, budget, headers_and_footers),
      archive_step(
          docx_bytes, budget,
          [](const ZipReader& zip) { return notes(zip, "word/footnotes.xml", "footnote"); }),
      archive_step(docx_bytes, budget,
                   [](const ZipReader& zip) { return notes(zip, "word/endnotes.xml", "endnote"); }),
  };
  for (const std::string& part : parts) {
    if (!part.empty()) {
      text += BREAK;
      text += part;
    }
  }
  std::u32string result;
  try {
    result = decode_utf8(text);
  } catch (const DecodeError&) {
    exclude(REASON_UNREADABLE);
  }
  const auto letters =
      static_cast<std::size_t>(std::count_if(result.begin(), result.end(), is_letter));
  if (letters < MIN_ALPHA_CHARS) {
    exclude(REASON_NO_TEXT);
  }
  return result;
}

}  // namespace vardelin::docx
