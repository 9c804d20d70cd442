/*
 * Builds the patterns for tags, export references and damaged tags, and puts real values back into
 * an assistant's UTF-8 result. restore_text strips export references and outer whitespace with
 * body_of, finds tags with scan_tags and looks each label up in the originals object. It then
 * rejects unknown labels, damaged tags and texts without tags, in that order. Finally it rebuilds
 * the text inside a single buffer. export_reference reads the ids found by scan_markers, and
 * agent_instructions wraps a given reference in the text handed to the assistant.
 */
#include "restoration/restore.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "common/errors.h"
#include "common/large_text.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "restoration/scan.h"
#include "vocabulary/vocabulary.h"

namespace vardelin {
namespace {

// The words that may begin a tag or a marker, as one alternation.
std::string tag_word_alternation() {
  // The last word closes the final "|", so kinds A and B give "(?:A|B|" followed by EXPORT_WORD
  // and ")".
  std::string words = "(?:";
  for (std::string_view kind : KIND_NAMES) {
    words += kind;
    words += "|";
  }
  words += EXPORT_WORD;
  words += ")";
  return words;
}

// Only labels found by scan_tags reach here, and those hold only A-Z, 0-9 and "_", so narrowing
// each code point to one char loses nothing.
std::string ascii(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    out += static_cast<char>(c);
  }
  return out;
}

// The text without its export references and without whitespace at both ends. It stays a view
// of the text unless references split its content; then it is joined into `joined`.
std::string_view body_of(std::string_view text, std::string& joined) {
  // The pieces between references become parts. For example, a reference followed by "\nHello"
  // gives the parts "" and "\nHello".
  const std::vector<TextSpan> markers = scan_markers(text);
  std::vector<std::string_view> parts;
  size_t copied = 0;
  for (const auto& marker : markers) {
    parts.push_back(text.substr(copied, marker.start - copied));
    copied = marker.end;
  }
  parts.push_back(text.substr(copied));
  const auto blank = [](std::string_view part) { return trim_whitespace(part).empty(); };
  const size_t with_content = static_cast<size_t>(std::count_if(
      parts.begin(), parts.end(), [&](std::string_view part) { return !blank(part); }));
  // Only blank parts remain, so the result is an empty view.
  if (with_content == 0) {
    return {};
  }
  // With one part holding content, the blank parts contribute only whitespace at the ends, so
  // trimming that part alone gives the body without any copy.
  if (with_content == 1) {
    return trim_whitespace(*std::find_if_not(parts.begin(), parts.end(), blank));
  }
  // With content on both sides of a reference, the parts are joined. The returned view then points
  // into `joined`, which the caller must keep alive.
  joined.reserve(text.size());
  for (std::string_view part : parts) {
    joined.append(part);
  }
  return trim_whitespace(joined);
}

}  // namespace

const std::string_view TAG_SOURCE = R"(\[([A-Z][A-Z_]*_[A-Z0-9_]+)\])";
const std::string MARKER_SOURCE = R"(\[)" + std::string(EXPORT_WORD) + R"(_([a-f0-9]{32})\])";

// The first branch is "[" with optional whitespace, a tag word, then "_", whitespace, "-" or "]".
// The second is a bare tag word at a word boundary, then "_" or optional "-" and digits ending a
// word. It is compiled caseless below.
std::string tag_like_source() {
  const std::string words = tag_word_alternation();
  std::string source = R"(\[\s*)";
  source += words;
  source += R"((?:[_\s-]|\])|\b)";
  source += words;
  source += R"((?:_|-?\d+\b))";
  return source;
}

const Regex& tag_pattern() {
  static const Regex pattern(TAG_SOURCE);
  return pattern;
}

const Regex& marker_pattern() {
  static const Regex pattern(MARKER_SOURCE);
  return pattern;
}

const Regex& tag_like_pattern() {
  static const Regex pattern(tag_like_source(), Regex::caseless);
  return pattern;
}

// The offsets start + 1 and length - 2 drop the two brackets around each label.
std::vector<std::string> tag_labels(std::u32string_view text) {
  std::vector<std::string> labels;
  for (const auto& tag : scan_tags(text)) {
    labels.push_back(ascii(text.substr(tag.start + 1, tag.end - tag.start - 2)));
  }
  return labels;
}

// The text is checked as UTF-8 first because the scanners expect valid bytes. The offset 9 skips
// "[DOSSIER_", and the 32 bytes after it are the id.
std::string export_reference(std::string_view utf8) {
  check_utf8(utf8);
  std::set<std::string_view> ids;
  for (const auto& marker : scan_markers(utf8)) {
    ids.insert(utf8.substr(marker.start + 9, 32));
  }
  // The set holds each distinct id once, so one reference repeated on several lines still passes.
  if (ids.size() != 1) {
    throw ValidationError(
        "Conservez une seule référence [DOSSIER_…] de l’export dans le résultat de l’IA.");
  }
  return std::string(*ids.begin());
}

Restored restore_text(std::string_view utf8, const Json& originals) {
  // Tags and references are ASCII, and UTF-8 never holds an ASCII byte inside a longer
  // sequence: the text is restored in its own bytes, with no decoding.
  check_utf8(utf8);
  // `joined` may back `body`, so it must outlive every use of it.
  std::string joined;
  const std::string_view body = body_of(utf8, joined);
  const std::vector<TextSpan> tags = scan_tags(body);

  // Labels of the export, looked up by hash: the snapshot may hold many thousands.
  std::unordered_map<std::string_view, const Json*> known;
  // The map keys view the strings inside `originals`. When `originals` is not an object the map
  // stays empty, and every tag is then reported as unknown.
  if (originals.is_object()) {
    const auto& object = originals.get_ref<const Json::object_t&>();
    known.reserve(object.size());
    for (const auto& [label, value] : object) {
      known.emplace(label, &value);
    }
  }
  // A sorted set, so the message lists each unknown label once, in order.
  std::set<std::string> missing;
  std::vector<const std::string*> real_of_tag;
  real_of_tag.reserve(tags.size());
  // Each tag's length is replaced by its value's length: a 20-byte body with "[VARDELIN_1]" (12
  // bytes) mapped to "Jean" gives 20 - 12 + 4 = 12.
  size_t restored_size = body.size();
  for (const auto& tag : tags) {
    const std::string_view label = body.substr(tag.start + 1, tag.end - tag.start - 2);
    const auto value = known.find(label);
    if (value == known.end()) {
      missing.emplace(label);
      continue;
    }
    // This is checked per tag, so a known label with a non-text value throws before unknown labels
    // are reported.
    if (!value->second->is_string()) {
      throw InvalidValue("the real value of a label must be a text");
    }
    const std::string& real = value->second->get_ref<const std::string&>();
    real_of_tag.push_back(&real);
    restored_size = restored_size - (tag.end - tag.start) + real.size();
  }
  if (!missing.empty()) {
    std::string message = "Balises inconnues dans cet export : ";
    bool first = true;
    for (const auto& label : missing) {
      message += first ? "[" : ", [";
      message += label;
      message += "]";
      first = false;
    }
    message += ". Demandez à l’IA de conserver les balises d’origine.";
    throw ValidationError(message);
  }

  // The body without its tags is written where the restored text will be, checked, and then
  // spread out in place from the end, so a long text needs one buffer only.
  Restored restored;
  std::string& out = restored.text;
  // The stripped text never exceeds body.size() and the final text is restored_size, so neither
  // the appends nor the later resize reallocate.
  reserve_large(out, std::max(restored_size, body.size()));
  size_t copied = 0;
  for (const auto& tag : tags) {
    out.append(body.substr(copied, tag.start - copied));
    copied = tag.end;
  }
  out.append(body.substr(copied));
  // Valid tags also match TAG_LIKE's bracketed branch, which is why the check runs only on the
  // text with tags removed. Whatever still looks like a tag there is damaged.
  if (scan_tag_like(std::string_view(out))) {
    throw ValidationError(
        "Une balise semble modifiée ou incomplète. Conservez les crochets, les majuscules et le "
        "caractère _.");
  }
  if (tags.empty()) {
    throw ValidationError(
        "Aucune balise à rétablir dans ce texte. Utilisez le résultat de l’IA contenant les "
        "balises de l’export.");
  }
  // restored_size equals the stripped size plus every value's size, so the resize only grows and
  // target_end never falls below source_end.
  const size_t stripped_size = out.size();
  out.resize(restored_size);
  size_t removed = body.size() - stripped_size;
  size_t source_end = stripped_size;
  size_t target_end = restored_size;
  // Tags are handled from the last one backward. For "A[X_1]B" with value "zz", the stripped text
  // is "AB" and at is 1. "B" moves to index 3, and "zz" is copied to 1, giving "AzzB".
  for (size_t k = tags.size(); k-- > 0;) {
    removed -= tags[k].end - tags[k].start;
    // Where the tag stood in the text without tags.
    const size_t at = tags[k].start - removed;
    const size_t tail = source_end - at;
    // Source and target may overlap, and char_traits::move copies correctly in that case.
    std::char_traits<char>::move(out.data() + target_end - tail, out.data() + at, tail);
    target_end -= tail;
    const std::string& value = *real_of_tag[k];
    target_end -= value.size();
    std::char_traits<char>::copy(out.data() + target_end, value.data(), value.size());
    source_end = at;
  }
  restored.replacements = tags.size();
  return restored;
}

// The marker stands alone on its own line between the rules and the closing paragraph.
std::string agent_instructions(std::string_view marker) {
  std::string text =
      "# Consignes pour travailler sur ce dossier\n"
      "\n"
      "Ce dossier contient des copies pseudonymisées. Travaille uniquement sur ces copies.\n"
      "\n"
      "- Conserve EXACTEMENT les balises : `[VARDELIN_1]`, `[ORGANISATION_1]`, `[EMAIL_1]`, "
      "`[DATE_1]`, etc. Le suffixe après le `_` peut aussi être un nom choisi par l'utilisateur, "
      "par exemple `[VARDELIN_JACK]` : traite-le exactement comme une balise numérotée, sans le "
      "modifier.\n"
      "- Réemploie chaque balise pour désigner la même vardelin ou information. Ne la renumérote "
      "pas, ne la renomme pas, ne la traduis pas et ne remplace pas `_` par un espace.\n"
      "- N’invente pas de nouvelles balises et ne tente pas de deviner les informations "
      "masquées.\n"
      "- Place la référence ci-dessous, seule sur la première ligne de CHAQUE résultat final à "
      "réinjecter. Ne mélange pas plusieurs dossiers.\n"
      "- Fournis le résultat en texte ou Markdown (.txt ou .md). Utilise les pièces texte pour "
      "copier les balises exactement.\n"
      "- La table de correspondance reste dans l’application locale. Ne la demande pas.\n"
      "\n";
  text += marker;
  text +=
      "\n"
      "\n"
      "Après le travail, l’utilisateur peut importer ton résultat dans Vardelin, vérifier "
      "l’aperçu puis enregistrer un nouveau document privé avec les informations rétablies.\n";
  return text;
}

}  // namespace vardelin
