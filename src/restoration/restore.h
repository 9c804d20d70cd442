#pragma once

// Tags and the export reference in a text an assistant returns, strict restoration of the real
// values, and the instructions given to the assistant with each export.
//
//   std::string id = vardelin::export_reference(result);        // throws ValidationError
//   vardelin::Restored r = vardelin::restore_text(result, snapshot_originals);
//   std::string agents_md = vardelin::agent_instructions("[DOSSIER_" + id + "]");

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/regex.h"

namespace vardelin {

// TAG: "[", a label (upper-case letters, digits, underscores, with an underscore after the
// leading letters), "]"; group 1 is the label. Compiled once per process.
const Regex& tag_pattern();

// MARKER: "[DOSSIER_", 32 lower-case hex digits, "]"; group 1 is the export id.
const Regex& marker_pattern();

// TAG_LIKE: a damaged tag, such as [vardelin_1], [VARDELIN 1], VARDELIN_1 or date_limite.
const Regex& tag_like_pattern();

// The source text of each pattern above.
extern const std::string_view TAG_SOURCE;
extern const std::string MARKER_SOURCE;
std::string tag_like_source();

// The label of every tag in the text, in order, repeats included.
std::vector<std::string> tag_labels(std::u32string_view text);

// The export id (32 hex digits) of the single export reference in the UTF-8 text; throws
// ValidationError when there is none or there are several different ones, DecodeError when the
// text is not strict UTF-8.
std::string export_reference(std::string_view utf8);

// A restored UTF-8 text and the number of tags replaced.
struct Restored {
  std::string text;
  size_t replacements = 0;
};

// Puts the real text of each label (`originals`: label -> text) in place of its tags, after
// removing every export reference and the whitespace at both ends. Throws ValidationError for
// labels the export does not hold, damaged tags, or a text without tags, in that order, and
// DecodeError when the text is not strict UTF-8.
Restored restore_text(std::string_view utf8, const Json& originals);

// The text of "AGENTS.md" for the export reference `marker` (brackets included), UTF-8.
std::string agent_instructions(std::string_view marker);

}  // namespace vardelin
