/*
 * Turns HTML into Markdown text by walking the libxml2 tree once. MarkdownWriter gathers inline
 * text into a line buffer and closes it into Block entries at each block element; headings, lists
 * and table cells are each rendered by a fresh writer whose blocks the parent reshapes into one
 * block. Line breaks become Markdown hard breaks, list items are indented under their marker, and
 * tables become pipe tables, flattened to plain text when nested in a cell. html_to_markdown joins
 * the top-level blocks with blank lines.
 */
#include "docx/html_markdown.h"

#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "docx/xml.h"

namespace vardelin::docx {
namespace {

// One rendered block of Markdown; list marks a rendered list, so a list inside a list item follows
// the previous block after a single line end instead of a blank line.
struct Block {
  std::string text;
  bool list = false;
};

bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool is_block_element(std::string_view name) {
  static constexpr std::string_view names[] = {
      "address", "article",  "aside",      "blockquote", "body",   "dd",     "div",     "dl",
      "dt",      "fieldset", "figcaption", "figure",     "footer", "form",   "header",  "hr",
      "html",    "li",       "main",       "nav",        "p",      "pre",    "section", "td",
      "th",      "tr",       "tbody",      "thead",      "tfoot",  "caption"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool is_hidden_element(std::string_view name) {
  return name == "head" || name == "script" || name == "style" || name == "template" ||
         name == "noscript" || name == "title";
}

// Returns 1 to 6 for "h1" to "h6" and 0 for any other name, so "h3" gives 3 and "h7" gives 0.
int heading_level(std::string_view name) {
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
    return name[1] - '0';
  }
  return 0;
}

// The text of the blocks on one line: each line trimmed, line ends become spaces.
std::string single_line(const std::vector<Block>& blocks) {
  std::string out;
  for (const Block& block : blocks) {
    std::size_t start = 0;
    while (start <= block.text.size()) {
      std::size_t end = block.text.find('\n', start);
      if (end == std::string::npos) {
        end = block.text.size();
      }
      std::string_view line(block.text.data() + start, end - start);
      while (!line.empty() && line.back() == ' ') {
        line.remove_suffix(1);
      }
      while (!line.empty() && line.front() == ' ') {
        line.remove_prefix(1);
      }
      if (!line.empty()) {
        if (!out.empty()) {
          out += ' ';
        }
        out += line;
      }
      start = end + 1;
    }
  }
  return out;
}

// Prefixes each line after the first (and the first too when asked) with the indent.
std::string indent_lines(std::string_view text, std::string_view indent, bool first) {
  std::string out;
  bool line_start = first;
  for (const char c : text) {
    if (line_start && c != '\n') {
      out += indent;
    }
    out += c;
    line_start = c == '\n';
  }
  return out;
}

class MarkdownWriter {
 public:
  explicit MarkdownWriter(bool in_cell) : m_in_cell(in_cell) {}

  void children(const xmlNode* node) {
    for (const xmlNode* c = node->children; c; c = c->next) {
      visit(c);
    }
  }

  // Text and CDATA nodes add text; comments and other node types are skipped.
  void visit(const xmlNode* node) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      append_text(view(node->content));
      return;
    }
    if (node->type != XML_ELEMENT_NODE) {
      return;
    }
    const std::string_view name = view(node->name);
    // A br adds a line end to the current paragraph and drops pending whitespace, so text after it
    // starts with no leading space.
    if (name == "br") {
      m_line += '\n';
      m_space = false;
    } else if (is_hidden_element(name)) {
      return;
    } else if (const int level = heading_level(name)) {
      flush();
      MarkdownWriter sub(m_in_cell);
      sub.children(node);
      const std::string text = single_line(sub.finish());
      if (!text.empty()) {
        m_blocks.push_back({std::string(static_cast<std::size_t>(level), '#') + " " + text});
      }
    } else if (name == "ul" || name == "ol") {
      flush();
      list(node, name == "ol");
    } else if (name == "table") {
      flush();
      table(node);
    } else if (name == "hr") {
      flush();
      m_blocks.push_back({"---"});
    } else if (is_block_element(name)) {
      flush();
      children(node);
      flush();
    } else {
      // Inline elements, the stripped ones among them: their text stays, their markup goes.
      children(node);
    }
  }

  std::vector<Block> finish() {
    flush();
    return std::move(m_blocks);
  }

 private:
  // Runs of HTML whitespace collapse to at most one space, written only between words on the same
  // line, so leading whitespace and whitespace after a break are dropped.
  void append_text(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (is_html_space(text[i])) {
        m_space = true;
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < text.size() && !is_html_space(text[end])) {
        ++end;
      }
      if (m_space && !m_line.empty() && m_line.back() != '\n') {
        m_line += ' ';
      }
      m_space = false;
      m_line.append(text.data() + i, end - i);
      i = end;
    }
  }

  // Ends the current paragraph; its lines are joined by Markdown hard breaks.
  void flush() {
    m_space = false;
    if (m_line.empty()) {
      return;
    }
    std::string text;
    std::size_t start = 0;
    // Each line end becomes "  \n" and empty lines are dropped, so "one\n\ntwo" gives "one
    // \ntwo".
    while (start <= m_line.size()) {
      std::size_t end = m_line.find('\n', start);
      if (end == std::string::npos) {
        end = m_line.size();
      }
      if (end > start) {
        if (!text.empty()) {
          text += "  \n";
        }
        text.append(m_line, start, end - start);
      }
      start = end + 1;
    }
    m_line.clear();
    if (!text.empty()) {
      m_blocks.push_back({std::move(text)});
    }
  }

  void list(const xmlNode* node, bool ordered) {
    long number = 1;
    if (ordered) {
      // A missing or non-numeric start attribute leaves the count at 1, since from_chars leaves
      // the value unchanged when it fails.
      const std::string_view start = view(attribute(node, "", "start"));
      std::from_chars(start.data(), start.data() + start.size(), number);
    }
    std::string out;
    for (const xmlNode* item = node->children; item; item = item->next) {
      // A child that is not an li, such as loose text, is rendered as an item of its own; an item
      // with no text is skipped and does not use up a number.
      MarkdownWriter sub(m_in_cell);
      if (item->type == XML_ELEMENT_NODE && view(item->name) == "li") {
        sub.children(item);
      } else {
        sub.visit(item);
      }
      const std::vector<Block> blocks = sub.finish();
      if (blocks.empty()) {
        continue;
      }
      // Continuation lines are indented by the marker's width, three spaces for "1. " and two for
      // "- ".
      const std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      const std::string indent(marker.size(), ' ');
      if (!out.empty()) {
        out += '\n';
      }
      out += marker;
      out += indent_lines(blocks[0].text, indent, false);
      for (std::size_t i = 1; i < blocks.size(); ++i) {
        out += blocks[i].list ? "\n" : "\n\n";
        out += indent_lines(blocks[i].text, indent, true);
      }
    }
    if (!out.empty()) {
      m_blocks.push_back({std::move(out), true});
    }
  }

  // Rows are taken from the table itself and from thead, tbody and tfoot, not from tables nested
  // in cells.
  static void collect_rows(const xmlNode* node, std::vector<const xmlNode*>& rows) {
    for (const xmlNode* c = node->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) {
        continue;
      }
      const std::string_view name = view(c->name);
      if (name == "tr") {
        rows.push_back(c);
      } else if (name == "thead" || name == "tbody" || name == "tfoot") {
        collect_rows(c, rows);
      }
    }
  }

  void table(const xmlNode* node) {
    std::vector<const xmlNode*> row_nodes;
    collect_rows(node, row_nodes);
    std::vector<std::vector<std::string>> rows;
    bool any_text = false;
    std::size_t width = 0;
    for (const xmlNode* tr : row_nodes) {
      std::vector<std::string>& row = rows.emplace_back();
      for (const xmlNode* cell = tr->children; cell; cell = cell->next) {
        if (cell->type != XML_ELEMENT_NODE ||
            (view(cell->name) != "td" && view(cell->name) != "th")) {
          continue;
        }
        MarkdownWriter sub(true);
        sub.children(cell);
        std::string text;
        // A pipe inside a cell is escaped as "\|" so it does not split the Markdown row.
        for (const char c : single_line(sub.finish())) {
          if (c == '|') {
            text += '\\';
          }
          text += c;
        }
        any_text = any_text || !text.empty();
        row.push_back(std::move(text));
        // A colspan of n adds n − 1 empty cells, capped at 63, so columns stay aligned; a missing
        // or bad value leaves a span of 1.
        long span = 1;
        const std::string_view colspan = view(attribute(cell, "", "colspan"));
        std::from_chars(colspan.data(), colspan.data() + colspan.size(), span);
        for (long i = 1; i < std::min(span, 64L); ++i) {
          row.emplace_back();
        }
      }
      width = std::max(width, row.size());
    }
    // A table with no text anywhere adds no block.
    if (!any_text) {
      return;
    }
    if (m_in_cell) {
      // A table inside a cell cannot be drawn there; its cells' text stays, in order.
      std::string text;
      for (const auto& row : rows) {
        for (const std::string& cell : row) {
          if (!cell.empty()) {
            text += text.empty() ? "" : " ";
            text += cell;
          }
        }
      }
      m_blocks.push_back({std::move(text)});
      return;
    }
    std::string out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // Short rows are padded with empty cells up to the widest row, so every row has the same
      // number of columns.
      rows[r].resize(width);
      out += '|';
      for (const std::string& cell : rows[r]) {
        out += ' ';
        out += cell;
        out += " |";
      }
      // The first row is treated as the header, and the "---" separator row follows it.
      if (r == 0) {
        out += "\n|";
        for (std::size_t i = 0; i < width; ++i) {
          out += " --- |";
        }
      }
      if (r + 1 < rows.size()) {
        out += '\n';
      }
    }
    m_blocks.push_back({std::move(out)});
  }

  // Set for a writer rendering a table cell, where a nested table is flattened to text.
  bool m_in_cell;
  std::vector<Block> m_blocks;
  std::string m_line;  // the paragraph being built; '\n' marks a line break
  // Set by whitespace seen since the last word; it becomes a space only once another word follows
  // on the same line.
  bool m_space = false;
};

}  // namespace

std::string html_to_markdown(std::string_view html) {
  // Blank input returns empty text without being parsed.
  if (html.find_first_not_of(" \t\n\r\f") == std::string_view::npos) {
    return std::string();
  }
  const XmlDocument doc = parse_html(html);
  MarkdownWriter writer(false);
  for (const xmlNode* c = doc->children; c; c = c->next) {
    writer.visit(c);
  }
  std::string out;
  for (const Block& block : writer.finish()) {
    if (!out.empty()) {
      out += "\n\n";
    }
    out += block.text;
  }
  return out;
}

}  // namespace vardelin::docx
