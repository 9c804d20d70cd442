/*
 * Turns rule values and names into the forms used for comparison and labels, checks a rules
 * object, splices bracketed labels into a text, and proposes which short person labels may belong
 * to a longer name. normalize gives the NFC, case-folded key under which validate_rules refuses
 * duplicate values, and suggest_duplicates compares names in that form once strip_civility has
 * run. All three apply_replacements variants go through splice, which needs the replacements
 * sorted and not overlapping and throws otherwise. The last variant copies kept parts from the
 * given UTF-8 bytes instead of encoding them again.
 */
#include "redaction/rules.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "common/large_text.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace vardelin {
namespace {

// Every word is lower case, so strip_civility only matches names that have already been through
// normalize, as suggest_duplicates passes them.
constexpr std::u32string_view CIVILITIES[] = {U"mme", U"mlle",        U"m",      U"mr",
                                              U"me",  U"ma\u00eetre", U"madame", U"monsieur"};

bool only_whitespace(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return is_whitespace(c); });
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

struct U32Hash {
  size_t operator()(const std::u32string& s) const {
    return std::hash<std::u32string_view>()(std::u32string_view(s));
  }
};

}  // namespace

std::u32string normalize(std::u32string_view text) {
  // ASCII is its own NFC form and folds to lower case: the common case, done in one copy.
  if (std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; })) {
    std::u32string out(text);
    for (char32_t& c : out) {
      // Only A–Z are shifted, by 32 to their lower-case letters; digits and punctuation stay as
      // they are.
      c = c >= U'A' && c <= U'Z' ? c + 32 : c;
    }
    return out;
  }
  // Other texts are first composed to NFC, then folded, so that composed and decomposed spellings
  // of one value give the same key.
  return fold_full(nfc(text));
}

std::string normalize(std::string_view utf8) {
  return encode_utf8(normalize(decode_utf8(utf8)));
}

std::u32string strip_civility(std::u32string_view name) {
  // The words are alternatives of one anchored pattern; at most one of them can be followed by
  // an optional full stop and whitespace, since none holds either.
  for (std::u32string_view word : CIVILITIES) {
    // A word counts only when whitespace follows it, after an optional full stop. For "martin",
    // "m" matches but "a" follows it, so the name is kept. For "mme. dupont", "mme" and its stop
    // are skipped, then the space, which leaves "dupont". A bare "mme" or "mme." is returned
    // unchanged.
    if (!name.starts_with(word)) {
      continue;
    }
    size_t i = word.size();
    if (i < name.size() && name[i] == U'.') {
      ++i;
    }
    const size_t spaces_from = i;
    while (i < name.size() && is_whitespace(name[i])) {
      ++i;
    }
    if (i > spaces_from) {
      return std::u32string(name.substr(i));
    }
  }
  return std::u32string(name);
}

std::string strip_civility(std::string_view utf8) {
  return encode_utf8(strip_civility(decode_utf8(utf8)));
}

std::string normalize_label(std::u32string_view text) {
  std::string out;
  bool pending_separator = false;
  // NFKD splits accented letters into a base letter and combining marks, and the marks are dropped
  // here: "Société Générale" becomes "SOCIETE_GENERALE". A character with no ASCII base acts as a
  // separator, so a text made only of such characters gives an empty label.
  for (char32_t c : nfkd(text)) {
    if (combining_class(c) != 0) {
      continue;
    }
    if (!is_ascii_alnum(c)) {
      pending_separator = true;
      continue;
    }
    // Separators at the start are dropped, inner runs become one underscore.
    if (pending_separator && !out.empty()) {
      out += '_';
    }
    pending_separator = false;
    // Only a–z are shifted to upper case; digits pass through unchanged.
    out += static_cast<char>(c >= U'a' && c <= U'z' ? c - 32 : c);
  }
  // A separator still pending at the end is never written, so trailing punctuation leaves no
  // underscore.
  return out;
}

std::string normalize_label(std::string_view utf8) {
  return normalize_label(decode_utf8(utf8));
}

const Json& validate_rules(const Json& rules) {
  // The only member allowed is "entities". An empty object passes and is returned as it is, with
  // no entities.
  if (!rules.is_object() ||
      std::any_of(rules.items().begin(), rules.items().end(),
                  [](const auto& item) { return item.key() != "entities"; })) {
    throw ValidationError("Règles invalides : un objet contenant une liste entities est attendu.");
  }
  const auto entities = rules.find("entities");
  if (entities == rules.end()) {
    return rules;
  }
  if (!entities->is_array()) {
    throw ValidationError("Règles invalides : entities doit être une liste.");
  }
  // Duplicates are checked across all entities whatever their kind, and by normalized form:
  // "Dupont" under one kind and "DUPONT" under another are refused.
  std::unordered_set<std::u32string, U32Hash> seen;
  for (const Json& entity : *entities) {
    if (!entity.is_object() || entity.size() != 2 || !entity.contains("kind") ||
        !entity.contains("values")) {
      throw ValidationError("Chaque entité doit contenir uniquement kind et values.");
    }
    const Json& kind = entity["kind"];
    if (!kind.is_string() || !is_rule_kind(kind.get_ref<const std::string&>())) {
      throw ValidationError(
          "Catégorie inconnue : VARDELIN, ORGANISATION, ADRESSE ou CONFIDENTIEL.");
    }
    const Json& values = entity["values"];
    if (!values.is_array() || values.empty()) {
      throw ValidationError("Chaque entité doit avoir au moins une valeur.");
    }
    for (const Json& value : values) {
      if (!value.is_string()) {
        throw ValidationError("Les valeurs doivent être des textes non vides.");
      }
      const std::u32string text = decode_utf8(value.get_ref<const std::string&>());
      // An empty string is refused here too, since all_of over no characters is true.
      if (only_whitespace(text)) {
        throw ValidationError("Les valeurs doivent être des textes non vides.");
      }
      if (!seen.insert(normalize(text)).second) {
        throw ValidationError("Une même valeur apparaît plusieurs fois dans les règles.");
      }
    }
  }
  return rules;
}

namespace {

// Walks the text between the replaced ranges: `keep(part)` for each kept part and
// `tag(replacement)` for each range, in order.
template <class Keep, class Tag>
void splice(std::u32string_view text, const std::vector<Replacement>& replacements, Keep&& keep,
            Tag&& tag) {
  size_t copied = 0;
  for (const auto& r : replacements) {
    // Each range must start at or after the end of the previous one. Touching or empty ranges are
    // accepted, and keep may receive empty parts.
    if (r.start < copied || r.end < r.start || r.end > text.size()) {
      throw std::out_of_range("replacement outside the text or out of order");
    }
    keep(text.substr(copied, r.start - copied));
    tag(r);
    copied = r.end;
  }
  keep(text.substr(copied));
}

void append_tag(std::string& out, const std::string& label) {
  out += '[';
  out += label;
  out += ']';
}

size_t tags_size(const std::vector<Replacement>& replacements) {
  size_t size = 0;
  for (const auto& r : replacements) {
    // Two extra characters per tag, for the brackets.
    size += r.label.size() + 2;
  }
  return size;
}

}  // namespace

std::u32string apply_replacements(std::u32string_view text,
                                  const std::vector<Replacement>& replacements) {
  std::u32string out;
  // The size is exact, since each label character becomes one code point.
  reserve_large(out, text.size() + tags_size(replacements));
  splice(
      text, replacements, [&out](std::u32string_view part) { out.append(part); },
      [&out](const Replacement& r) {
        out += U'[';
        // Labels are ASCII.
        for (char c : r.label) {
          out += static_cast<char32_t>(static_cast<unsigned char>(c));
        }
        out += U']';
      });
  return out;
}

std::string apply_replacements_utf8(std::u32string_view text,
                                    const std::vector<Replacement>& replacements) {
  std::string out;
  // Code points are a lower bound on UTF-8 bytes, so the buffer may still grow.
  out.reserve(text.size() + tags_size(replacements));
  splice(
      text, replacements, [&out](std::u32string_view part) { append_utf8(out, part); },
      [&out](const Replacement& r) { append_tag(out, r.label); });
  return out;
}

std::string apply_replacements_utf8(std::u32string_view text, std::string_view utf8,
                                    const std::vector<Replacement>& replacements) {
  std::string out;
  out.reserve(utf8.size() + tags_size(replacements));
  // Where the next part begins in the bytes; lengths come from the code points.
  size_t at = 0;
  splice(
      text, replacements,
      [&](std::u32string_view part) {
        const size_t bytes = utf8_size(part);
        // std::min keeps substr from throwing when the offset has run past the bytes; the length
        // check after the walk reports that case. For the text "é a", encoded as 4 bytes, with the
        // range [2,3) labelled X: "é " copies 3 bytes, the tag skips 1, and at ends at 4, giving
        // "é [X]".
        out.append(utf8.substr(std::min(at, utf8.size()), bytes));
        at += bytes;
      },
      [&](const Replacement& r) {
        at += utf8_size(text.substr(r.start, r.end - r.start));
        append_tag(out, r.label);
      });
  // Parts past the end of the bytes came out short: caught here, as a wrong length would be.
  if (at != utf8.size()) {
    throw std::invalid_argument("the bytes are not the encoding of the text");
  }
  return out;
}

Json suggest_duplicates(const Json& originals) {
  struct Person {
    std::string label;
    std::u32string name;
  };
  std::vector<Person> people;
  if (originals.is_object()) {
    for (const auto& [label, text] : originals.items()) {
      // Only labels with the VARDELIN_ prefix and string texts are compared; any other member is
      // ignored.
      if (label.starts_with("VARDELIN_") && text.is_string()) {
        people.push_back(
            {label, strip_civility(normalize(decode_utf8(text.get_ref<const std::string&>())))});
      }
    }
  }
  // Longer names by their first and by their last word, so each short name is looked up once.
  std::unordered_map<std::u32string, std::vector<size_t>, U32Hash> by_first;
  std::unordered_map<std::u32string, std::vector<size_t>, U32Hash> by_last;
  for (size_t j = 0; j < people.size(); ++j) {
    const std::u32string& name = people[j].name;
    // Words are split on U+0020 only. A name without such a space is a short name and is not
    // indexed.
    const size_t first_space = name.find(U' ');
    if (first_space == std::u32string::npos) {
      continue;
    }
    by_first[name.substr(0, first_space)].push_back(j);
    by_last[name.substr(name.rfind(U' ') + 1)].push_back(j);
  }
  Json suggestions = Json::array();
  for (const Person& person : people) {
    if (person.name.find(U' ') != std::u32string::npos) {
      continue;
    }
    // A longer name may begin and end with the short one; it is still one candidate.
    std::vector<size_t> candidates;
    for (const auto* index : {&by_first, &by_last}) {
      const auto found = index->find(person.name);
      if (found == index->end()) {
        continue;
      }
      for (size_t j : found->second) {
        // Collection stops once two distinct names are found, since the name is then ambiguous.
        if (candidates.size() > 1) {
          break;
        }
        // Comparing with the first entry is enough: the only duplicate that matters is the same
        // full name reached through both indexes, as with "dupont jean dupont".
        if (candidates.empty() || candidates.front() != j) {
          candidates.push_back(j);
        }
      }
    }
    // A suggestion is made only for exactly one match. "dupont" next to "jean dupont" alone gives
    // one; if "marie dupont" is also present, there are two matches and none is given.
    if (candidates.size() == 1) {
      Json suggestion = Json::object();
      suggestion["short"] = person.label;
      suggestion["full"] = people[candidates.front()].label;
      suggestions.push_back(std::move(suggestion));
    }
  }
  return suggestions;
}

}  // namespace vardelin
