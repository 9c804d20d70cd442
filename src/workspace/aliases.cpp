// Review of labels: rename, merge, duplicate suggestions, archived values.

#include "common/errors.h"
#include "redaction/rules.h"
#include "workspace/workspace.h"

namespace vardelin {
namespace {

// The kind is everything before the first underscore, so "X_abc" gives "X". A label without an
// underscore is its own kind, since find returns npos and substr then keeps the whole string.
std::string kind_of(const std::string& label) {
  return label.substr(0, label.find('_'));
}

// Labels are the values of the aliases object, not its keys, and each call scans every entry.
bool is_label(const Json& aliases, const std::string& label) {
  for (const auto& [key, value] : aliases.items()) {
    if (value == label) {
      return true;
    }
  }
  return false;
}

// Only ASCII letters count, so a suffix made only of digits or accented letters is refused.
bool has_letter(const std::string& suffix) {
  for (char c : suffix) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      return true;
    }
  }
  return false;
}

void erase_label(std::optional<Json>& table, const std::string& label) {
  if (table && table->is_object()) {
    table->erase(label);
  }
}

}  // namespace

// The alias keeps its kind prefix and only the part after it is replaced. Every key that pointed
// at the alias is repointed, and its real value moves to the new label.
Json Workspace::rename_alias(const std::string& alias, const std::string& name) {
  assert_current();
  Json& aliases = m_state.aliases;
  if (!is_label(aliases, alias)) {
    refuse("Alias inconnu dans ce dossier.");
  }
  const std::string suffix = normalize_label(name);
  if (!has_letter(suffix)) {
    refuse("Le nom choisi doit contenir au moins une lettre.");
  }
  const std::string renamed = kind_of(alias) + "_" + suffix;
  // Renaming to the same label is allowed and still saves.
  if (renamed != alias && is_label(aliases, renamed)) {
    refuse("Ce nom est déjà utilisé par une autre entité de ce dossier.");
  }
  for (auto& [key, value] : aliases.items()) {
    if (value == alias) {
      value = renamed;
    }
  }
  if (m_state.originals && m_state.originals->is_object() && m_state.originals->contains(alias) &&
      renamed != alias) {
    Json& originals = *m_state.originals;
    Json value = originals[alias];
    originals.erase(alias);
    originals[renamed] = std::move(value);
  }
  save();
  return Json{{"alias", renamed}};
}

// Archived values are taken first and the current ones are laid over them, so a label in both
// yields its current value.
Json Workspace::known_originals() const {
  Json overlay = Json::object();
  if (m_state.archived_originals && m_state.archived_originals->is_object()) {
    overlay = *m_state.archived_originals;
  }
  if (m_state.originals && m_state.originals->is_object()) {
    for (const auto& [label, value] : m_state.originals->items()) {
      overlay[label] = value;
    }
  }
  return overlay;
}

// Every key of source is pointed at target, and source's real values are dropped from both tables
// while target's are kept.
Json Workspace::merge_aliases(const std::string& source, const std::string& target) {
  assert_current();
  Json& aliases = m_state.aliases;
  if (!is_label(aliases, source) || !is_label(aliases, target)) {
    refuse("Alias inconnu dans ce dossier.");
  }
  if (source == target) {
    refuse("Ces deux alias sont déjà identiques.");
  }
  if (kind_of(source) != kind_of(target)) {
    refuse("Seuls deux alias de même type peuvent être fusionnés.");
  }
  for (auto& [key, value] : aliases.items()) {
    if (value == source) {
      value = target;
    }
  }
  erase_label(m_state.originals, source);
  erase_label(m_state.archived_originals, source);
  save();
  return Json{{"alias", target}};
}

Json Workspace::clear_archived_originals() {
  assert_current();
  m_state.archived_originals = Json::object();
  save();
  return Json{{"cleared", true}};
}

}  // namespace vardelin
