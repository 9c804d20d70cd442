/*
 * Converts the body of a Word package to an HTML string. word_to_html finds the main document
 * through the package's root relationships, reads that part's relationships, then its styles and
 * numbering parts when present, and finally walks the body with a BodyWriter. Styles, Numbering
 * and Relationships are built once and lent read-only to the writer. The writer appends to one
 * string, keeps a stack of open lists per container and a stack of open fields for the whole body.
 * Heading and list detection follow based_on chains through the styles, bounded by
 * MAX_STYLE_CHAIN, and ZIP and XML failures come back as WordHtmlError.
 */
#include "docx/word_html.h"

#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "docx/docx.h"
#include "docx/xml.h"
#include "docx/zip_reader.h"

namespace vardelin::docx {
namespace {

// The Word namespace that is_w and w_attr match every element and attribute against.
constexpr std::string_view W = WORD_NAMESPACE;

// Style chains deeper than this are cyclic or absurd; the walk stops there.
constexpr int MAX_STYLE_CHAIN = 32;

bool is_w(const xmlNode* node, std::string_view name) {
  return is_element(node, W, name);
}

std::string_view w_attr(const xmlNode* node, std::string_view name) {
  return view(attribute(node, W, name));
}

// The whole text must be a number: "12" gives 12, while "12a" gives nothing because from_chars
// stops at 'a'. Empty text and out-of-range values also give nothing.
std::optional<int> to_int(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// An on/off property such as <w:b/>: present means on unless its value says off.
bool is_on(const xmlNode* property) {
  // Only the spellings "0", "false" and "off" turn the property off; "1", "true" and "on" keep it
  // on.
  const std::string_view v = w_attr(property, "val");
  return !(v == "0" || v == "false" || v == "off");
}

// Only A to Z change, and bytes above 127 pass through untouched, so "Heading 1" becomes "heading
// 1" for the comparisons in heading_level.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// --- Package paths and relationships ---

std::string directory_of(std::string_view part) {
  // "word/document.xml" gives "word/", keeping the slash. A name with no slash, such as "" for the
  // package root, gives "", so the root's relationships are read from "_rels/.rels".
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// Resolves a relationship target against the folder of its source part, as a ZIP entry name.
std::string resolve(std::string_view folder, std::string_view target) {
  // Example: folder "word/" and target "../media/a.png" join to "word/../media/a.png". The
  // segments word, .., media and a.png then reduce to "media/a.png". A ".." above the root is
  // dropped rather than rejected, and empty or "." segments vanish, so "a//./b" becomes "a/b".
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(folder) + std::string(target);
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The <= lets the last segment, after the final slash or with no slash at all, be read. Then end
  // equals size, and start passes it to stop the loop.
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) {
      end = joined.size();
    }
    const std::string segment = joined.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) {
        segments.pop_back();
      }
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& s : segments) {
    if (!out.empty()) {
      out += '/';
    }
    out += s;
  }
  return out;
}

// target holds a resolved ZIP entry name for internal relationships and the raw Target text for
// external ones.
struct Relationship {
  std::string type;
  std::string target;
  bool external = false;
};

using Relationships = std::unordered_map<std::string, Relationship>;

// Only the last segment of the Type URI counts. ".../styles" matches "styles", while
// ".../stylesWithEffects" fails ends_with and ".../xstyles" fails the slash test. The strict size
// check guarantees a character exists before the suffix.
bool has_type(const Relationship& r, std::string_view kind) {
  return r.type.size() > kind.size() && r.type.ends_with(kind) &&
         r.type[r.type.size() - kind.size() - 1] == '/';
}

// "word/document.xml" reads "word/_rels/document.xml.rels". A part without a relationships file
// gives an empty map, not an error, and for a duplicate Id emplace keeps the first.
Relationships read_relationships(const ZipReader& zip, std::string_view part) {
  const std::string folder = directory_of(part);
  const std::string name = folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
  Relationships result;
  if (!zip.contains(name)) {
    return result;
  }
  const XmlDocument doc = parse_xml(zip.read(name));
  for (const xmlNode* c = xmlDocGetRootElement(doc.get())->children; c; c = c->next) {
    if (!is_element(c, RELATIONSHIPS_NAMESPACE, "Relationship")) {
      continue;
    }
    Relationship r;
    r.type = view(attribute(c, "", "Type"));
    r.external = view(attribute(c, "", "TargetMode")) == "External";
    const std::string_view target = view(attribute(c, "", "Target"));
    r.target = r.external ? std::string(target) : resolve(folder, target);
    result.emplace(std::string(view(attribute(c, "", "Id"))), std::move(r));
  }
  return result;
}

// The map is unordered, so when several officeDocument relationships exist, which one wins is
// unspecified. With none, the conventional "word/document.xml" is tried.
std::string main_part(const ZipReader& zip) {
  for (const auto& [id, r] : read_relationships(zip, "")) {
    if (!r.external && has_type(r, "officeDocument")) {
      return r.target;
    }
  }
  return "word/document.xml";
}

// Like main_part, this returns an arbitrary match among several and nothing when none is internal.
std::optional<std::string> related_part(const Relationships& rels, std::string_view kind) {
  for (const auto& [id, r] : rels) {
    if (!r.external && has_type(r, kind)) {
      return r.target;
    }
  }
  return std::nullopt;
}

// --- Styles ---

struct Style {
  std::string name;  // lower case
  std::string based_on;
  // -1 means the style does not set the value. For bold, italic and underline, 0 is an explicit
  // off, so a chain walk can tell "inherit" from "off".
  int outline = -1;
  std::string num_id;
  int num_level = -1;
  int bold = -1;  // -1: not set here
  int italic = -1;
  int underline = -1;
};

// by_id is keyed by styleId. default_paragraph is the id of the first paragraph style flagged
// default, used for paragraphs without a pStyle.
struct Styles {
  std::unordered_map<std::string, Style> by_id;
  std::string default_paragraph;

  const Style* find(std::string_view id) const {
    const auto it = by_id.find(std::string(id));
    return it == by_id.end() ? nullptr : &it->second;
  }
};

// Only properties present in rpr are written; the others keep the caller's value, which is -1 when
// unset. Underline is also off for "none", so "single" or "double" turn it on.
void read_run_properties(const xmlNode* rpr, int& bold, int& italic, int& underline) {
  for (const xmlNode* c = rpr->children; c; c = c->next) {
    if (is_w(c, "b")) {
      bold = is_on(c);
    } else if (is_w(c, "i")) {
      italic = is_on(c);
    } else if (is_w(c, "u")) {
      const std::string_view v = w_attr(c, "val");
      underline = !(v == "none" || v == "0" || v == "false" || v == "off");
    }
  }
}

// For a repeated styleId, emplace keeps the first definition. Only the first default paragraph
// style becomes default_paragraph.
Styles read_styles(const xmlDoc* doc) {
  Styles styles;
  for (const xmlNode* s = xmlDocGetRootElement(doc)->children; s; s = s->next) {
    if (!is_w(s, "style")) {
      continue;
    }
    const std::string_view id = w_attr(s, "styleId");
    Style style;
    for (const xmlNode* c = s->children; c; c = c->next) {
      if (is_w(c, "name")) {
        style.name = ascii_lower(w_attr(c, "val"));
      } else if (is_w(c, "basedOn")) {
        style.based_on = w_attr(c, "val");
      } else if (is_w(c, "pPr")) {
        if (const xmlNode* o = child_element(c, W, "outlineLvl")) {
          // A non-numeric outline level is treated as unset.
          style.outline = to_int(w_attr(o, "val")).value_or(-1);
        }
        if (const xmlNode* n = child_element(c, W, "numPr")) {
          if (const xmlNode* id_node = child_element(n, W, "numId")) {
            style.num_id = w_attr(id_node, "val");
          }
          if (const xmlNode* lvl = child_element(n, W, "ilvl")) {
            style.num_level = to_int(w_attr(lvl, "val")).value_or(-1);
          }
        }
      } else if (is_w(c, "rPr")) {
        read_run_properties(c, style.bold, style.italic, style.underline);
      }
    }
    const std::string_view is_default = w_attr(s, "default");
    if (w_attr(s, "type") == "paragraph" && (is_default == "1" || is_default == "true") &&
        styles.default_paragraph.empty()) {
      styles.default_paragraph = id;
    }
    styles.by_id.emplace(std::string(id), std::move(style));
  }
  return styles;
}

// --- Numbering ---

struct Numbering {
  // A numId names a list instance. It points to an abstract definition holding the level formats,
  // and may override single levels itself.
  std::unordered_map<std::string, std::string> abstract_of;               // numId -> abstract
  std::unordered_map<std::string, std::map<int, std::string>> overrides;  // numId -> formats
  std::unordered_map<std::string, std::map<int, std::string>> formats;    // abstract -> formats
  std::unordered_map<std::string, std::string> style_link;                // abstract -> style

  // The number format of a list level, or nothing when the list is not defined.
  std::optional<std::string> format(const std::string& num_id, int level, const Styles& styles,
                                    int depth = 0) const {
    // The lookup order is the instance's override for this exact level, then the abstract's level
    // or nearest lower one, then the list-style link, then "decimal". Nothing comes back only when
    // numId has no abstract and no matching override.
    if (const auto o = overrides.find(num_id); o != overrides.end()) {
      if (const auto f = o->second.find(level); f != o->second.end()) {
        return f->second;
      }
    }
    const auto a = abstract_of.find(num_id);
    if (a == abstract_of.end()) {
      return std::nullopt;
    }
    if (const auto fs = formats.find(a->second); fs != formats.end() && !fs->second.empty()) {
      // A level that the list does not define looks like the nearest one above it.
      auto f = fs->second.upper_bound(level);
      // With levels {1, 2} defined and level 0 asked, upper_bound is begin, nothing lies below,
      // and the lookup moves on to the style link.
      if (f != fs->second.begin()) {
        return std::prev(f)->second;
      }
    }
    // A list style's definition lives in the numbering that the style points to.
    if (const auto link = style_link.find(a->second); link != style_link.end() && depth < 4) {
      // The depth limit of four hops ends a link that leads back to its own list with "decimal"
      // instead of endless recursion.
      if (const Style* style = styles.find(link->second); style && !style->num_id.empty()) {
        return format(style->num_id, level, styles, depth + 1);
      }
    }
    // An undefined format counts as ordered, since list_item treats only "bullet" and "none" as
    // unordered.
    return "decimal";
  }
};

// The first numFmt wins, whether it is direct or inside an alternate-content branch. A level
// without one is "decimal".
std::string level_format(const xmlNode* lvl) {
  for (const xmlNode* c = lvl->children; c; c = c->next) {
    if (is_w(c, "numFmt")) {
      return std::string(w_attr(c, "val"));
    }
    if (is_element(c, COMPATIBILITY_NAMESPACE, "AlternateContent")) {
      if (const xmlNode* branch = chosen_branch(c)) {
        if (const xmlNode* f = child_element(branch, W, "numFmt")) {
          return std::string(w_attr(f, "val"));
        }
      }
    }
  }
  return "decimal";
}

// A lvl whose ilvl does not parse is skipped; a repeated ilvl overwrites the earlier entry.
void read_levels(const xmlNode* parent, std::map<int, std::string>& formats) {
  for (const xmlNode* c = parent->children; c; c = c->next) {
    if (is_w(c, "lvl")) {
      if (const auto level = to_int(w_attr(c, "ilvl"))) {
        formats[*level] = level_format(c);
      }
    }
  }
}

// Definitions and instances may come in any order, because they are only linked at lookup time.
// formats[id] creates an entry even for an abstract without levels, which format() skips through
// its emptiness test.
Numbering read_numbering(const xmlDoc* doc) {
  Numbering numbering;
  for (const xmlNode* n = xmlDocGetRootElement(doc)->children; n; n = n->next) {
    if (is_w(n, "abstractNum")) {
      const std::string id(w_attr(n, "abstractNumId"));
      read_levels(n, numbering.formats[id]);
      if (const xmlNode* link = child_element(n, W, "numStyleLink")) {
        numbering.style_link[id] = w_attr(link, "val");
      }
    } else if (is_w(n, "num")) {
      const std::string id(w_attr(n, "numId"));
      // A num without abstractNumId is absent from abstract_of, so format() gives nothing for it
      // except at overridden levels.
      if (const xmlNode* a = child_element(n, W, "abstractNumId")) {
        numbering.abstract_of[id] = w_attr(a, "val");
      }
      for (const xmlNode* o = n->children; o; o = o->next) {
        if (!is_w(o, "lvlOverride")) {
          continue;
        }
        const auto level = to_int(w_attr(o, "ilvl"));
        const xmlNode* lvl = child_element(o, W, "lvl");
        if (level && lvl) {
          numbering.overrides[id][*level] = level_format(lvl);
        }
      }
    }
  }
  return numbering;
}

// --- Body ---

struct ListItem {
  // The level is clamped to 0 through 8. ordered is false only for the "bullet" and "none"
  // formats.
  int level = 0;
  bool ordered = false;
};

struct RunFormat {
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

// &, < and > are always escaped, while " is escaped only inside attribute values. The apostrophe
// passes through, which suits the double-quoted attributes written here.
void escape_into(std::string& out, std::string_view text, bool attribute_value) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (attribute_value) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

// Writes HTML for one body into m_html, recursing through tables, cells and text boxes. It holds
// references, so the styles, numbering and relationships must outlive it. m_fields is shared
// across every paragraph and nested blocks() call.
class BodyWriter {
 public:
  BodyWriter(const Styles& styles, const Numbering& numbering, const Relationships& rels)
      : m_styles(styles), m_numbering(numbering), m_rels(rels) {}

  // Writes the block-level children of a body, table cell or text box.
  void blocks(const xmlNode* container) {
    // Each body, cell or text box gets its own stack, so every list opened inside a cell is closed
    // before its </td>.
    std::vector<bool> lists;  // open lists, innermost last: true when ordered
    blocks_into(container, lists);
    close_lists(lists, 0);
  }

  // This moves the buffer out, so it is meant to be called once, after blocks().
  std::string take() { return std::move(m_html); }

 private:
  using Lists = std::vector<bool>;
  using Boxes = std::vector<const xmlNode*>;

  void blocks_into(const xmlNode* container, Lists& lists) {
    for (const xmlNode* c = container->children; c; c = c->next) {
      block(c, lists);
    }
  }

  // Text and comment nodes at block level are ignored. Unknown wrappers are recursed into with the
  // same list stack, so a list can continue across them.
  void block(const xmlNode* node, Lists& lists) {
    if (node->type != XML_ELEMENT_NODE) {
      return;
    }
    if (is_w(node, "p")) {
      paragraph(node, lists);
    } else if (is_w(node, "tbl")) {
      // Closing every list puts the table after the list instead of inside its last open <li>.
      close_lists(lists, 0);
      m_html += "<table>";
      rows(node);
      m_html += "</table>";
    } else if (is_w(node, "sdt")) {
      if (const xmlNode* content = child_element(node, W, "sdtContent")) {
        blocks_into(content, lists);
      }
    } else if (is_element(node, COMPATIBILITY_NAMESPACE, "AlternateContent")) {
      if (const xmlNode* branch = chosen_branch(node)) {
        blocks_into(branch, lists);
      }
    } else if (skipped(node)) {
      return;
    } else {
      // Wrappers such as customXml carry paragraphs inside.
      blocks_into(node, lists);
    }
  }

  // Elements whose content never reaches the text: deleted revisions and property blocks.
  static bool skipped(const xmlNode* node) {
    // Only Word elements can be skipped; elements of other namespaces fall through to recursion.
    if (!in_namespace(node, W)) {
      return false;
    }
    const std::string_view name = view(node->name);
    return name == "del" || name == "moveFrom" || name == "sdtPr" || name == "sdtEndPr" ||
           name == "pPr" || name == "rPr" || name == "sectPr" || name == "tblPr" ||
           name == "tcPr" || name == "trPr" || name == "tblGrid";
  }

  // Text boxes found while writing the inline content are kept in boxes and written only after the
  // closing tag, so their block HTML never lands inside <p> or <h>. A list paragraph leaves its
  // <li> open for open_item or close_lists to close.
  void paragraph(const xmlNode* p, Lists& lists) {
    const xmlNode* ppr = child_element(p, W, "pPr");
    Boxes boxes;
    if (const int level = heading_level(ppr); level > 0) {
      close_lists(lists, 0);
      // heading_level returns 1 to 6 when positive, so a single digit suffices.
      const char digit = static_cast<char>('0' + level);
      m_html += "<h";
      m_html += digit;
      m_html += '>';
      inline_children(p, boxes);
      m_html += "</h";
      m_html += digit;
      m_html += '>';
    } else if (const auto item = list_item(ppr)) {
      open_item(lists, *item);
      inline_children(p, boxes);
    } else {
      close_lists(lists, 0);
      m_html += "<p>";
      inline_children(p, boxes);
      m_html += "</p>";
    }
    // A text box anchored in the paragraph follows it as blocks of its own.
    for (const xmlNode* box : boxes) {
      blocks(box);
    }
  }

  // A direct outlineLvl decides alone, even if a style would say otherwise. Example: val 2 gives
  // 3, for <h3>. A value from 6 through 9 gives 0, and an unreadable value is taken as 9, which
  // also gives 0.
  int heading_level(const xmlNode* ppr) const {
    std::string_view style_id = m_styles.default_paragraph;
    if (ppr) {
      if (const xmlNode* o = child_element(ppr, W, "outlineLvl")) {
        const int level = to_int(w_attr(o, "val")).value_or(9);
        return level >= 0 && level < 6 ? level + 1 : 0;
      }
      if (const xmlNode* s = child_element(ppr, W, "pStyle")) {
        style_id = w_attr(s, "val");
      }
    }
    for (int i = 0; i < MAX_STYLE_CHAIN && !style_id.empty(); ++i) {
      const Style* style = m_styles.find(style_id);
      if (style == nullptr) {
        break;
      }
      if (style->name == "title") {
        return 1;
      }
      // Only names of exactly nine characters match, such as "heading 3", which gives 3. "heading
      // 7" falls through to the style's outline level.
      if (style->name.size() == 9 && style->name.starts_with("heading ") && style->name[8] >= '1' &&
          style->name[8] <= '6') {
        return style->name[8] - '0';
      }
      // An outline level of 6 or more ends the walk with 0 instead of consulting the base style.
      if (style->outline >= 0) {
        return style->outline < 6 ? style->outline + 1 : 0;
      }
      style_id = style->based_on;
    }
    return 0;
  }

  // Direct numPr values win, and the style chain fills only what is still missing, stopping once
  // both are known. Example: pStyle points to a style with num_id "5", and no ilvl appears
  // anywhere. The level stays -1 and is clamped to 0.
  std::optional<ListItem> list_item(const xmlNode* ppr) const {
    std::string num_id;
    int level = -1;
    std::string_view style_id = m_styles.default_paragraph;
    if (ppr) {
      if (const xmlNode* n = child_element(ppr, W, "numPr")) {
        if (const xmlNode* id = child_element(n, W, "numId")) {
          num_id = w_attr(id, "val");
        }
        if (const xmlNode* lvl = child_element(n, W, "ilvl")) {
          // An unreadable direct ilvl counts as level 0, so the style chain is not asked for a
          // level.
          level = to_int(w_attr(lvl, "val")).value_or(0);
        }
      }
      if (const xmlNode* s = child_element(ppr, W, "pStyle")) {
        style_id = w_attr(s, "val");
      }
    }
    for (int i = 0; i < MAX_STYLE_CHAIN && !style_id.empty() && (num_id.empty() || level < 0);
         ++i) {
      const Style* style = m_styles.find(style_id);
      if (style == nullptr) {
        break;
      }
      if (num_id.empty()) {
        num_id = style->num_id;
      }
      if (level < 0) {
        level = style->num_level;
      }
      style_id = style->based_on;
    }
    // numId "0" marks numbering turned off for the paragraph.
    if (num_id.empty() || num_id == "0") {
      return std::nullopt;
    }
    // The clamp caps nesting at nine lists, whatever a damaged level value says.
    level = std::clamp(level, 0, 8);
    const auto format = m_numbering.format(num_id, level, m_styles);
    if (!format) {
      return std::nullopt;
    }
    // Example: "lowerRoman" or "decimal" gives an ordered item, while "bullet" gives an unordered
    // one.
    return ListItem{level, *format != "bullet" && *format != "none"};
  }

  void open_item(Lists& lists, const ListItem& item) {
    // A level jump deeper than one opens a single list, so no item is left empty.
    std::size_t depth =
        std::min<std::size_t>(static_cast<std::size_t>(item.level) + 1, lists.size() + 1);
    // Lists deeper than the item close first. Example: with no open list, a level-2 item gets
    // depth min(3, 1) = 1, a single list. With [ul, ol] open, a level-0 item gets depth 1 and
    // closes the ol.
    close_lists(lists, depth);
    // Since depth is at least 1, an equal size means lists is not empty. A list of the other kind
    // at this depth is closed, so a fresh one of the right kind opens.
    if (lists.size() == depth && lists.back() != item.ordered) {
      close_lists(lists, depth - 1);
    }
    if (lists.size() == depth) {
      // A sibling at the same depth closes the previous item. A deeper item instead opens its list
      // inside the still open <li>, which is how nesting appears.
      m_html += "</li><li>";
      return;
    }
    m_html += item.ordered ? "<ol><li>" : "<ul><li>";
    lists.push_back(item.ordered);
  }

  // Each open list has exactly one unclosed <li>, so both are closed together.
  void close_lists(Lists& lists, std::size_t depth) {
    while (lists.size() > depth) {
      m_html += lists.back() ? "</li></ol>" : "</li></ul>";
      lists.pop_back();
    }
  }

  // Rows marked deleted in trPr are dropped. Content controls and custom XML around rows are
  // recursed into, and other children such as tblPr and tblGrid add nothing.
  void rows(const xmlNode* node) {
    for (const xmlNode* c = node->children; c; c = c->next) {
      if (is_w(c, "tr")) {
        const xmlNode* trpr = child_element(c, W, "trPr");
        if (trpr && child_element(trpr, W, "del")) {
          continue;
        }
        m_html += "<tr>";
        cells(c);
        m_html += "</tr>";
      } else if (is_w(c, "sdt")) {
        if (const xmlNode* content = child_element(c, W, "sdtContent")) {
          rows(content);
        }
      } else if (is_w(c, "customXml")) {
        rows(c);
      }
    }
  }

  void cells(const xmlNode* row) {
    for (const xmlNode* c = row->children; c; c = c->next) {
      if (is_w(c, "tc")) {
        int span = 1;
        if (const xmlNode* tcpr = child_element(c, W, "tcPr")) {
          if (const xmlNode* g = child_element(tcpr, W, "gridSpan")) {
            // A missing or unreadable span counts as 1, and large values are capped at 64.
            span = std::clamp(to_int(w_attr(g, "val")).value_or(1), 1, 64);
          }
        }
        m_html += span > 1 ? "<td colspan=\"" + std::to_string(span) + "\">" : "<td>";
        // Cell content goes through blocks(), so lists inside the cell start and close within it.
        blocks(c);
        m_html += "</td>";
      } else if (is_w(c, "sdt")) {
        if (const xmlNode* content = child_element(c, W, "sdtContent")) {
          cells(content);
        }
      } else if (is_w(c, "customXml")) {
        cells(c);
      }
    }
  }

  void inline_children(const xmlNode* node, Boxes& boxes) {
    for (const xmlNode* c = node->children; c; c = c->next) {
      inline_node(c, boxes);
    }
  }

  // Unknown elements, including those outside the Word namespace, such as math containers, are
  // recursed into. This is how the text of math m:t elements reaches the output.
  void inline_node(const xmlNode* node, Boxes& boxes) {
    if (node->type != XML_ELEMENT_NODE) {
      return;
    }
    if (is_w(node, "r")) {
      run(node, boxes);
    } else if (is_w(node, "hyperlink")) {
      hyperlink(node, boxes);
    } else if (is_w(node, "sdt")) {
      if (const xmlNode* content = child_element(node, W, "sdtContent")) {
        inline_children(content, boxes);
      }
    } else if (is_element(node, COMPATIBILITY_NAMESPACE, "AlternateContent")) {
      if (const xmlNode* branch = chosen_branch(node)) {
        inline_children(branch, boxes);
      }
    } else if (is_element(node, MATH_NAMESPACE, "t")) {
      text_of(node);
    } else if (!skipped(node)) {
      // Inserted revisions, simple fields, smart tags, custom XML and math carry runs inside.
      inline_children(node, boxes);
    }
  }

  // When r:id is present, the anchor attribute is not looked at, even if the id is unknown; that
  // case writes <a> without href. Example: anchor "_Toc1" gives href "#_Toc1".
  void hyperlink(const xmlNode* node, Boxes& boxes) {
    std::string href;
    if (const xmlChar* id = attribute(node, OFFICE_RELATIONSHIPS_NAMESPACE, "id")) {
      if (const auto it = m_rels.find(std::string(view(id))); it != m_rels.end()) {
        href = it->second.target;
      }
    } else if (const xmlChar* anchor = attribute(node, W, "anchor")) {
      href = "#" + std::string(view(anchor));
    }
    if (href.empty()) {
      m_html += "<a>";
    } else {
      m_html += "<a href=\"";
      escape_into(m_html, href, true);
      m_html += "\">";
    }
    inline_children(node, boxes);
    m_html += "</a>";
  }

  // Only the run's own rPr and its rStyle chain are consulted, so a run without rPr comes out
  // plain. Direct settings win: a direct <w:b w:val="0"/> keeps bold off even under a bold
  // character style.
  RunFormat run_format(const xmlNode* run) const {
    int bold = -1;
    int italic = -1;
    int underline = -1;
    if (const xmlNode* rpr = child_element(run, W, "rPr")) {
      read_run_properties(rpr, bold, italic, underline);
      std::string_view style_id;
      if (const xmlNode* s = child_element(rpr, W, "rStyle")) {
        style_id = w_attr(s, "val");
      }
      for (int i = 0; i < MAX_STYLE_CHAIN && !style_id.empty(); ++i) {
        const Style* style = m_styles.find(style_id);
        if (style == nullptr) {
          break;
        }
        bold = bold < 0 ? style->bold : bold;
        italic = italic < 0 ? style->italic : italic;
        underline = underline < 0 ? style->underline : underline;
        style_id = style->based_on;
      }
    }
    // Unset (-1) and explicit off (0) both come out as false.
    return RunFormat{bold > 0, italic > 0, underline > 0};
  }

  // Tags open as strong, em, u and close in reverse order, so they always nest properly.
  void run(const xmlNode* node, Boxes& boxes) {
    const RunFormat format = run_format(node);
    if (format.bold) {
      m_html += "<strong>";
    }
    if (format.italic) {
      m_html += "<em>";
    }
    if (format.underline) {
      m_html += "<u>";
    }
    for (const xmlNode* c = node->children; c; c = c->next) {
      run_content(c, boxes);
    }
    if (format.underline) {
      m_html += "</u>";
    }
    if (format.italic) {
      m_html += "</em>";
    }
    if (format.bold) {
      m_html += "</strong>";
    }
  }

  // Alternate content is checked first because it lives outside the Word namespace; any other
  // foreign element is ignored here.
  void run_content(const xmlNode* node, Boxes& boxes) {
    if (is_element(node, COMPATIBILITY_NAMESPACE, "AlternateContent")) {
      if (const xmlNode* branch = chosen_branch(node)) {
        for (const xmlNode* c = branch->children; c; c = c->next) {
          run_content(c, boxes);
        }
      }
      return;
    }
    if (!in_namespace(node, W)) {
      return;
    }
    const std::string_view name = view(node->name);
    if (name == "t") {
      text_of(node);
    } else if (name == "tab" || name == "ptab") {
      text("\t");
    } else if (name == "br") {
      // Page and column breaks only move the text; a line break ends a line.
      const std::string_view type = w_attr(node, "type");
      // Any other break type, such as textWrapping, ends the line.
      if (type != "page" && type != "column") {
        markup("<br>");
      }
    } else if (name == "cr") {
      markup("<br>");
    } else if (name == "noBreakHyphen") {
      text("-");
    } else if (name == "drawing" || name == "pict" || name == "object") {
      drawing(node, boxes);
    } else if (name == "fldChar") {
      field_char(w_attr(node, "fldCharType"));
    } else if (name == "ruby") {
      if (const xmlNode* base = child_element(node, W, "rubyBase")) {
        inline_children(base, boxes);
      }
    }
    // Everything else (instrText, delText, note and comment references, symbols) adds nothing.
  }

  // A complex field: its instruction lies between begin and separate, its result up to end.
  void field_char(std::string_view type) {
    // Fields nest as a stack: begin opens one in its instruction, separate switches the innermost
    // to its result, and end closes it. Example: begin, begin, separate, end, separate, end shows
    // only the outer result. A separate or end with no open field is ignored.
    if (type == "begin") {
      m_fields.push_back(true);
    } else if (type == "separate") {
      if (!m_fields.empty()) {
        m_fields.back() = false;
      }
    } else if (type == "end") {
      if (!m_fields.empty()) {
        m_fields.pop_back();
      }
    }
  }

  // Text stays hidden while any open field is in its instruction, so a nested field's result
  // inside an outer instruction is hidden too.
  bool in_instruction() const {
    return std::find(m_fields.begin(), m_fields.end(), true) != m_fields.end();
  }

  // A drawing yields at most one <img>, however many pictures it holds.
  void drawing(const xmlNode* node, Boxes& boxes) {
    bool picture = false;
    find_pictures(node, picture, boxes);
    if (picture) {
      // No attribute: neither image data nor address nor alternative text reaches the HTML.
      markup("<img>");
    }
  }

  // Recursion does not enter txbxContent; the box is queued whole and its pictures appear when it
  // is written as blocks. A text box inside a field instruction is not queued.
  void find_pictures(const xmlNode* node, bool& picture, Boxes& boxes) {
    for (const xmlNode* c = node->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) {
        continue;
      }
      if (is_element(c, COMPATIBILITY_NAMESPACE, "AlternateContent")) {
        if (const xmlNode* branch = chosen_branch(c)) {
          find_pictures(branch, picture, boxes);
        }
      } else if (is_w(c, "txbxContent")) {
        if (!in_instruction()) {
          boxes.push_back(c);
        }
      } else if (is_element(c, DRAWING_NAMESPACE, "blip") ||
                 is_element(c, VML_NAMESPACE, "imagedata")) {
        picture = true;
      } else {
        find_pictures(c, picture, boxes);
      }
    }
  }

  // Only direct text and CDATA children count, escaped as element text.
  void text_of(const xmlNode* node) {
    if (in_instruction()) {
      return;
    }
    for (const xmlNode* c = node->children; c; c = c->next) {
      if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
        escape_into(m_html, view(c->content), false);
      }
    }
  }

  // Escaped text, suppressed inside a field instruction.
  void text(std::string_view s) {
    if (!in_instruction()) {
      escape_into(m_html, s, false);
    }
  }

  // Raw markup, suppressed inside a field instruction the same way.
  void markup(std::string_view s) {
    if (!in_instruction()) {
      m_html += s;
    }
  }

  const Styles& m_styles;
  const Numbering& m_numbering;
  const Relationships& m_rels;
  std::string m_html;
  // It is never reset between paragraphs, because a field's begin and end may lie in different
  // paragraphs.
  std::vector<bool> m_fields;  // open complex fields: true while in the instruction
};

}  // namespace

WordHtmlError::WordHtmlError(bool not_zip, const std::string& what)
    : std::runtime_error(what), m_not_zip(not_zip) {}

// Missing styles or numbering parts leave empty tables. Headings then come only from direct
// outline levels, and no paragraph becomes a list item. Each WordHtmlError thrown inside the try
// passes through the handlers unchanged, and other exceptions propagate as they are.
std::string word_to_html(std::string_view docx_bytes, InflateBudget* budget) {
  try {
    const ZipReader zip(docx_bytes, budget);
    const std::string document = main_part(zip);
    if (!zip.contains(document)) {
      throw WordHtmlError(false, "no main document part");
    }
    const Relationships rels = read_relationships(zip, document);
    Styles styles;
    if (const auto part = related_part(rels, "styles"); part && zip.contains(*part)) {
      // read_styles copies every value into std::string, so the parsed document can be freed at
      // the end of this statement.
      styles = read_styles(parse_xml(zip.read(*part)).get());
    }
    Numbering numbering;
    if (const auto part = related_part(rels, "numbering"); part && zip.contains(*part)) {
      numbering = read_numbering(parse_xml(zip.read(*part)).get());
    }
    const XmlDocument doc = parse_xml(zip.read(document));
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    // The root must be w:document with a w:body child; anything else is reported as a missing
    // body.
    const xmlNode* body = is_w(root, "document") ? child_element(root, W, "body") : nullptr;
    if (body == nullptr) {
      throw WordHtmlError(false, "no document body");
    }
    BodyWriter writer(styles, numbering, rels);
    writer.blocks(body);
    return writer.take();
  } catch (const ZipError& e) {
    // not_zip is set only when the ZIP layer found no archive at all; every other ZIP failure
    // counts as a damaged package.
    throw WordHtmlError(e.failure() == ZipFailure::not_zip, e.what());
  } catch (const XmlError& e) {
    throw WordHtmlError(false, e.what());
  }
}

}  // namespace vardelin::docx
