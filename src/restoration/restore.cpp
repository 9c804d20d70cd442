#include "restoration/restore.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "common/errors.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "restoration/scan.h"

namespace vardelin {
namespace {

// The words that may begin a tag or a marker, as one alternation.
constexpr std::string_view TAG_WORD_ALTERNATION =
    "(?:VARDELIN|ORGANISATION|ADRESSE|CONFIDENTIEL|EMAIL|TELEPHONE|IBAN|DATE|IDENTIFIANT|DOSSIER)";

std::string ascii(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    out += static_cast<char>(c);
  }
  return out;
}

// The text with the given ranges (in order, not overlapping) left out.
std::u32string without(std::u32string_view text, const std::vector<ScanMatch>& ranges) {
  std::u32string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const auto& r : ranges) {
    out.append(text.substr(copied, r.start - copied));
    copied = r.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::u32string_view trimmed(std::u32string_view text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && is_whitespace(text[start])) {
    ++start;
  }
  while (end > start && is_whitespace(text[end - 1])) {
    --end;
  }
  return text.substr(start, end - start);
}

}  // namespace

const std::string_view TAG_SOURCE = R"(\[([A-Z][A-Z_]*_[A-Z0-9_]+)\])";
const std::string_view MARKER_SOURCE = R"(\[DOSSIER_([a-f0-9]{32})\])";

std::string tag_like_source() {
  std::string source = R"(\[\s*)";
  source += TAG_WORD_ALTERNATION;
  source += R"((?:[_\s-]|\])|\b)";
  source += TAG_WORD_ALTERNATION;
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

std::vector<std::string> tag_labels(std::u32string_view text) {
  std::vector<std::string> labels;
  for (const auto& tag : scan_tags(text)) {
    labels.push_back(ascii(text.substr(tag.start + 1, tag.end - tag.start - 2)));
  }
  return labels;
}

std::string export_reference(std::u32string_view text) {
  std::set<std::u32string_view> ids;
  for (const auto& marker : scan_markers(text)) {
    ids.insert(text.substr(marker.start + 9, 32));
  }
  if (ids.size() != 1) {
    throw ValidationError(
        "Conservez une seule référence [DOSSIER_…] de l’export dans le résultat de l’IA.");
  }
  return ascii(*ids.begin());
}

Restored restore_text(std::u32string_view text, const Json& originals) {
  const std::u32string unmarked = without(text, scan_markers(text));
  const std::u32string_view body = trimmed(unmarked);
  const std::vector<ScanMatch> tags = scan_tags(body);

  // Labels of the export, looked up by hash: the snapshot may hold many thousands.
  std::unordered_map<std::string_view, const Json*> known;
  if (originals.is_object()) {
    const auto& object = originals.get_ref<const Json::object_t&>();
    known.reserve(object.size());
    for (const auto& [label, value] : object) {
      known.emplace(label, &value);
    }
  }
  std::set<std::string> missing;
  std::unordered_map<std::u32string_view, std::u32string> real;
  for (const auto& tag : tags) {
    const std::u32string_view label = body.substr(tag.start + 1, tag.end - tag.start - 2);
    if (real.contains(label)) {
      continue;
    }
    const std::string name = ascii(label);
    const auto found = known.find(name);
    if (found == known.end()) {
      missing.insert(name);
    } else if (!found->second->is_string()) {
      throw InvalidValue("the real value of a label must be a text");
    } else {
      real.emplace(label, decode_utf8(found->second->get_ref<const std::string&>()));
    }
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
  if (scan_tag_like(without(body, tags))) {
    throw ValidationError(
        "Une balise semble modifiée ou incomplète. Conservez les crochets, les majuscules et le "
        "caractère _.");
  }
  if (tags.empty()) {
    throw ValidationError(
        "Aucune balise à rétablir dans ce texte. Utilisez le résultat de l’IA contenant les "
        "balises de l’export.");
  }

  Restored restored;
  restored.text.reserve(body.size());
  size_t copied = 0;
  for (const auto& tag : tags) {
    restored.text.append(body.substr(copied, tag.start - copied));
    restored.text.append(real.at(body.substr(tag.start + 1, tag.end - tag.start - 2)));
    copied = tag.end;
  }
  restored.text.append(body.substr(copied));
  restored.replacements = tags.size();
  return restored;
}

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
