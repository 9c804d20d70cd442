#include "desk/show.h"

#include <map>
#include <vector>

#include "desk/text_layout.h"

namespace vardelin::desk {
namespace {

// The detections of a piece, or why it is excluded.
std::string detections_text(const Json& file) {
  if (text_of(file, "status") == "excluded") {
    return text_of(file, "reason");
  }
  if (!file.contains("detections") || !file["detections"].is_object() ||
      file["detections"].empty()) {
    return "—";
  }
  std::string out;
  for (const auto& [kind, count] : file["detections"].items()) {
    if (!out.empty()) {
      out += ", ";
    }
    out += kind + " " + (count.is_number() ? count.dump() : std::string("?"));
  }
  return out;
}

}  // namespace

std::string text_of(const Json& object, const char* key) {
  if (object.is_object() && object.contains(key) && object[key].is_string()) {
    return object[key].get<std::string>();
  }
  return std::string();
}

std::string status_label(const std::string& status) {
  static const std::map<std::string, std::string> labels = {{"review_required", "à relire"},
                                                            {"approved", "validée"},
                                                            {"stale", "à actualiser"},
                                                            {"excluded", "exclue"},
                                                            {"pending", "non traitée"}};
  const auto it = labels.find(status);
  return it == labels.end() ? status : it->second;
}

long long count_of(const Json& state, const char* status) {
  if (state.contains("counts") && state["counts"].contains(status) &&
      state["counts"][status].is_number_integer()) {
    return state["counts"][status].get<long long>();
  }
  return 0;
}

void print_pieces(FILE* output, const Json& state) {
  std::vector<std::vector<std::string>> rows;
  if (state.contains("files") && state["files"].is_array()) {
    for (const Json& f : state["files"]) {
      rows.push_back({text_of(f, "id"), text_of(f, "name"), status_label(text_of(f, "status")),
                      detections_text(f)});
    }
  }
  std::string out = table({"PIÈCE", "NOM", "STATUT", "DÉTECTIONS / MOTIF"}, rows);
  const bool prepared = state.value("prepared", false);
  if (prepared) {
    out += "\nÀ relire : " + std::to_string(count_of(state, "review_required")) +
           " · validées : " + std::to_string(count_of(state, "approved")) +
           " · à actualiser : " + std::to_string(count_of(state, "stale")) +
           " · exclues : " + std::to_string(count_of(state, "excluded")) + "\n";
  } else {
    out += "\nDossier non traité : lancez la commande prepare.\n";
  }
  if (state.value("inventory_changed", false)) {
    out += "Le dossier source a changé depuis le traitement : relancez la commande prepare.\n";
  }
  std::fputs(out.c_str(), output);
}

Json find_piece(const Json& state, const std::string& piece) {
  if (state.contains("files") && state["files"].is_array()) {
    for (const Json& f : state["files"]) {
      if (text_of(f, "id") == piece) {
        return f;
      }
    }
    for (const Json& f : state["files"]) {
      if (text_of(f, "name") == piece) {
        return f;
      }
    }
  }
  Json unknown = Json::object();
  unknown["id"] = piece;
  return unknown;
}

std::string bare_label(std::string label) {
  if (label.size() >= 2 && label.front() == '[' && label.back() == ']') {
    label = label.substr(1, label.size() - 2);
  }
  return label;
}

std::string shell_quoted(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./=:,+@%") == std::string::npos;
  if (plain) {
    return word;
  }
  std::string out = "'";
  for (char c : word) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

void say(FILE* err, const std::string& line) {
  std::fprintf(err, "%s\n", line.c_str());
}
}  // namespace vardelin::desk
