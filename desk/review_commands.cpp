// The review commands: what the user does between opening a folder and exporting it.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "desk/command_table.h"
#include "desk/errors.h"
#include "desk/show.h"
#include "desk/text_layout.h"

namespace vardelin::desk {
namespace {

int cmd_prepare(Desk& desk, const Parsed& p) {
  desk.open(p.positional[0]);
  print_pieces(desk.console().out, desk.call("prepare", Json::object()));
  return 0;
}

int cmd_state(Desk& desk, const Parsed& p) {
  print_pieces(desk.console().out, desk.open(p.positional[0]));
  return 0;
}

// The width asked with --width, or nothing.
std::optional<size_t> asked_width(const Parsed& p) {
  const auto w = p.get("width");
  if (!w) {
    return std::nullopt;
  }
  char* end = nullptr;
  const long n = std::strtol(w->c_str(), &end, 10);
  if (w->empty() || *end != '\0' || n < 23 || n > 10000) {
    throw UsageError("--width attend un nombre de colonnes, de 23 à 10000");
  }
  return static_cast<size_t>(n);
}

void check_preview(const Parsed& p) {
  asked_width(p);
}

int cmd_preview(Desk& desk, const Parsed& p) {
  const Json state = desk.open(p.positional[0]);
  const Json piece = find_piece(state, p.positional[1]);
  Json params = Json::object();
  params["file_id"] = piece["id"];
  const Json preview = desk.call("preview", params);
  const std::string name = text_of(preview, "name");
  std::string revision = text_of(preview, "revision").substr(0, 12);
  std::fprintf(desk.console().out, "%s · %s · %s · révision %s\n\n", text_of(preview, "id").c_str(),
               name.c_str(), status_label(text_of(preview, "status")).c_str(), revision.c_str());
  const std::string original = text_of(preview, "original");
  const std::string copy = text_of(preview, "text");
  std::string out;
  if (p.has("diff")) {
    out = unified_diff(original, copy, "original : " + name, "copie : " + name);
    if (out.empty()) {
      out = "La copie est identique à l’original : rien n’a été remplacé.\n";
    }
  } else {
    const size_t width = asked_width(p).value_or(desk.console().width());
    out = side_by_side(original, copy, "ORIGINAL", "COPIE PSEUDONYMISÉE", width);
  }
  std::fputs(out.c_str(), desk.console().out);
  return 0;
}

void check_approve(const Parsed& p) {
  if (p.has("all") == (p.positional.size() > 1)) {
    throw UsageError("indiquez les pièces à valider, ou --all");
  }
}

// Every piece in one request: the engine checks each, writes the state once and names the
// pieces it refused.
int cmd_approve(Desk& desk, const Parsed& p) {
  Json state = desk.open(p.positional[0]);
  std::vector<Json> targets;
  if (p.has("all")) {
    for (const Json& f : state["files"]) {
      if (text_of(f, "status") == "review_required") {
        targets.push_back(f);
      }
    }
  } else {
    for (size_t i = 1; i < p.positional.size(); ++i) {
      targets.push_back(find_piece(state, p.positional[i]));
    }
  }
  std::map<std::string, std::string> refused;
  if (targets.empty()) {
    say(desk.console().err, "Aucune pièce à valider.");
  } else {
    Json files = Json::array();
    for (const Json& piece : targets) {
      Json f = Json::object();
      f["file_id"] = piece["id"];
      f["revision"] = piece.contains("revision") ? piece["revision"] : Json("");
      files.push_back(std::move(f));
    }
    Json params = Json::object();
    params["files"] = std::move(files);
    state = desk.call("approve_many", params);
    for (const Json& r : state.value("refused", Json::array())) {
      refused[text_of(r, "file_id")] = text_of(r, "error");
    }
  }
  for (const Json& piece : targets) {
    const std::string id = text_of(piece, "id");
    const std::string name = text_of(piece, "name");
    const auto it = refused.find(id);
    if (it == refused.end()) {
      std::fprintf(desk.console().out, "Validée : %s  %s\n", id.c_str(), name.c_str());
    } else {
      say(desk.console().err,
          "Refusée : " + id + (name.empty() ? "" : "  " + name) + " — " + it->second);
    }
  }
  std::fprintf(desk.console().out,
               "\nÀ relire : %lld · validées : %lld · à actualiser : %lld · exclues : %lld\n",
               count_of(state, "review_required"), count_of(state, "approved"),
               count_of(state, "stale"), count_of(state, "excluded"));
  if (count_of(state, "stale") > 0) {
    say(desk.console().err,
        "Des pièces sont à actualiser : relancez la commande prepare avant d’exporter.");
  }
  return refused.empty() ? 0 : 1;
}

int cmd_add_term(Desk& desk, const Parsed& p) {
  const Json before = desk.open(p.positional[0]);
  Json params = Json::object();
  params["value"] = p.positional[1];
  if (const auto kind = p.get("kind")) {
    params["kind"] = *kind;
  }
  const Json state = desk.call("add_term", params);
  if (state.value("rules", Json()) == before.value("rules", Json())) {
    say(desk.console().err, "Ce terme figure déjà dans les règles du dossier : rien à refaire.");
    return 0;
  }
  print_pieces(desk.console().out, state);
  return 0;
}

std::set<std::string> labels_of(const Json& state) {
  std::set<std::string> labels;
  if (state.contains("originals") && state["originals"].is_object()) {
    for (const auto& [label, value] : state["originals"].items()) {
      labels.insert(label);
    }
  }
  return labels;
}

int cmd_rename(Desk& desk, const Parsed& p) {
  const std::string alias = bare_label(p.positional[1]);
  const Json before = desk.open(p.positional[0]);
  Json params = Json::object();
  params["alias"] = alias;
  params["label"] = p.positional[2];
  const Json state = desk.call("rename_alias", params);
  const std::set<std::string> old_labels = labels_of(before);
  std::string renamed;
  for (const std::string& label : labels_of(state)) {
    if (old_labels.count(label) == 0) {
      renamed = label;
    }
  }
  say(desk.console().err, renamed.empty() ? "[" + alias + "] garde son nom."
                                          : "[" + alias + "] devient [" + renamed + "].");
  print_pieces(desk.console().out, state);
  return 0;
}

int cmd_merge(Desk& desk, const Parsed& p) {
  const std::string source = bare_label(p.positional[1]);
  const std::string target = bare_label(p.positional[2]);
  desk.open(p.positional[0]);
  Json params = Json::object();
  params["source"] = source;
  params["target"] = target;
  const Json state = desk.call("merge_aliases", params);
  say(desk.console().err, "[" + source + "] est fusionné dans [" + target + "].");
  print_pieces(desk.console().out, state);
  return 0;
}

int cmd_labels(Desk& desk, const Parsed& p) {
  const Json state = desk.open(p.positional[0]);
  const Json originals = state.value("originals", Json::object());
  if (originals.empty()) {
    std::fprintf(desk.console().out,
                 "Aucune étiquette : le dossier n’a pas encore été traité ou ne contient rien à "
                 "masquer.\n");
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& [label, value] : originals.items()) {
    rows.push_back(
        {"[" + label + "]", value.is_string() ? value.get<std::string>() : value.dump()});
  }
  std::string out = table({"ÉTIQUETTE", "VALEUR RÉELLE"}, rows);
  const Json suggestions = state.value("suggestions", Json::array());
  if (!suggestions.empty()) {
    out += "\nDoublons probables (la forme courte désigne sans doute la même personne) :\n";
    for (const Json& s : suggestions) {
      const std::string short_label = text_of(s, "short");
      const std::string full_label = text_of(s, "full");
      out += "  [" + short_label + "] « " + text_of(originals, short_label.c_str()) + " » → [" +
             full_label + "] « " + text_of(originals, full_label.c_str()) + " »\n";
      out += "    vardelin-desk merge " + shell_quoted(p.positional[0]) + " " + short_label + " " +
             full_label + "\n";
    }
  }
  std::fputs(out.c_str(), desk.console().out);
  return 0;
}

int cmd_clear_archived(Desk& desk, const Parsed& p) {
  desk.open(p.positional[0]);
  desk.call("clear_archived_originals", Json::object());
  say(desk.console().err, "Les valeurs archivées des personnes absentes du dossier sont effacées.");
  return 0;
}

}  // namespace

std::vector<Command> review_commands() {
  return {
      {"prepare",
       "prepare DOSSIER",
       "prépare les copies pseudonymisées du dossier",
       "Traite toutes les pièces du dossier (une barre de progression avance sur la sortie "
       "d’erreur à chaque pièce), puis affiche chaque pièce avec son identifiant, son nom, son "
       "statut et ses détections.",
       {},
       1,
       1,
       cmd_prepare},
      {"state",
       "state DOSSIER",
       "affiche l’état des pièces du dossier",
       "Affiche chaque pièce (identifiant, nom, statut, détections ou motif d’exclusion) et le "
       "décompte par statut.",
       {},
       1,
       1,
       cmd_state},
      {"preview",
       "preview DOSSIER PIÈCE [--diff] [--width N]",
       "compare une pièce et sa copie pseudonymisée",
       "Montre l’original et la copie côte à côte (« | » marque une ligne modifiée), ou en "
       "différence unifiée avec --diff. PIÈCE est un identifiant (piece-0001) ou le chemin "
       "relatif de la pièce dans le dossier. --width fixe la largeur de l’affichage côte à côte.",
       {{"diff", false}, {"width", true}},
       2,
       2,
       cmd_preview,
       check_preview},
      {"approve",
       "approve DOSSIER (PIÈCE... | --all)",
       "valide des pièces relues",
       "Valide chaque pièce nommée, à sa révision actuelle, ou toutes les pièces à relire avec "
       "--all, en une seule demande au moteur (approve_many) : chaque pièce est vérifiée contre "
       "sa source et sa copie, celles qui passent sont validées ensemble, les autres sont "
       "signalées avec leur motif sur la sortie d’erreur (le code de sortie est alors 1). Seules "
       "les pièces validées sont exportées.",
       {{"all", false}},
       1,
       static_cast<size_t>(-1),
       cmd_approve,
       check_approve},
      {"add-term",
       "add-term DOSSIER VALEUR [--kind TYPE]",
       "ajoute un terme à masquer et retraite le dossier",
       "Ajoute VALEUR aux règles du dossier (type CONFIDENTIEL par défaut ; ADRESSE, "
       "ORGANISATION ou VARDELIN pour un nom de personne), puis traite le dossier à nouveau.",
       {{"kind", true}},
       2,
       2,
       cmd_add_term},
      {"rename",
       "rename DOSSIER ÉTIQUETTE NOM",
       "donne un nom choisi à une étiquette",
       "Renomme l’étiquette (par exemple VARDELIN_1 et le nom « Jack » donnent VARDELIN_JACK), "
       "puis traite le dossier à nouveau : les pièces concernées reviennent à relire.",
       {},
       3,
       3,
       cmd_rename},
      {"merge",
       "merge DOSSIER SOURCE CIBLE",
       "fusionne deux étiquettes du même type",
       "Fait de SOURCE et CIBLE une seule étiquette, CIBLE, puis traite le dossier à nouveau.",
       {},
       3,
       3,
       cmd_merge},
      {"labels",
       "labels DOSSIER",
       "liste les étiquettes, leurs valeurs et les doublons probables",
       "Affiche chaque étiquette du dossier avec sa valeur réelle (elle ne quitte jamais cet "
       "ordinateur), puis les fusions suggérées d’un nom court dans un nom complet.",
       {},
       1,
       1,
       cmd_labels},
      {"clear-archived",
       "clear-archived DOSSIER",
       "oublie les valeurs des personnes absentes du dossier",
       "Efface les valeurs réelles mises de côté pour les personnes qui n’apparaissent plus "
       "dans le dossier.",
       {},
       1,
       1,
       cmd_clear_archived},
  };
}

}  // namespace vardelin::desk
