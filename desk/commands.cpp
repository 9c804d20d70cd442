#include "desk/commands.h"

#include <getopt.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "common/errors.h"
#include "common/json.h"
#include "common/utf8.h"
#include "desk/agent_commands.h"
#include "desk/engine_link.h"
#include "desk/errors.h"
#include "desk/gazetteer.h"
#include "desk/text_layout.h"
#include "storage/files.h"

namespace vardelin::desk {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Options

struct OptionDef {
  const char* name;
  bool takes_value;
};

struct Parsed {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  bool help = false;

  bool has(const std::string& name) const { return values.count(name) != 0; }
  std::optional<std::string> get(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// Parses long options with getopt_long (unambiguous prefixes, --opt=value, "--"). With
// `stop_at_command`, parsing stops at the first word that is not an option.
Parsed parse_options(const std::vector<std::string>& args, const std::vector<OptionDef>& defs,
                     bool stop_at_command) {
  std::vector<std::string> storage;
  storage.push_back("vardelin-desk");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);
  std::vector<option> longopts;
  for (size_t i = 0; i < defs.size(); ++i) {
    longopts.push_back({defs[i].name, defs[i].takes_value ? required_argument : no_argument,
                        nullptr, static_cast<int>(256 + i)});
  }
  longopts.push_back({"help", no_argument, nullptr, 'h'});
  longopts.push_back({nullptr, 0, nullptr, 0});

  Parsed parsed;
  const char* shortopts = stop_at_command ? "+:h" : ":h";
  // Zero makes glibc start afresh, as each shell line is parsed on its own.
  optind = 0;
  opterr = 0;
  const int argc = static_cast<int>(storage.size());
  for (;;) {
    const int c = getopt_long(argc, argv.data(), shortopts, longopts.data(), nullptr);
    if (c == -1) {
      break;
    }
    if (c == 'h') {
      parsed.help = true;
    } else if (c >= 256) {
      const OptionDef& def = defs[static_cast<size_t>(c - 256)];
      parsed.values[def.name] = def.takes_value && optarg ? optarg : "";
    } else if (c == ':') {
      throw UsageError(std::string("valeur manquante pour ") + argv[optind - 1]);
    } else {
      throw UsageError(std::string("option inconnue ou ambiguë : ") + argv[optind - 1]);
    }
  }
  for (int i = optind; i < argc; ++i) {
    parsed.positional.push_back(argv[static_cast<size_t>(i)]);
  }
  return parsed;
}

// ---------------------------------------------------------------------------------------------
// Global settings and the engine session

struct Settings {
  std::optional<std::string> engine;
  std::optional<std::string> private_root;
  std::optional<std::string> gazetteer;
  bool detector_error = false;
  std::optional<std::string> rules;
  fs::path program_dir;
};

// The width of the terminal on `fd`, or 0 when it is not one.
size_t terminal_columns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  return 0;
}

fs::path default_private_root() {
  fs::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // XDG asks that a relative value be ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
      const passwd* pw = ::getpwuid(::getuid());
      if (pw == nullptr || pw->pw_dir == nullptr) {
        throw DeskError("Impossible de trouver le dossier personnel. Indiquez --private-root.");
      }
      home = pw->pw_dir;
    }
    data = fs::path(home) / ".local" / "share";
  }
  return data / "vardelin" / "private";
}

std::string read_whole_file(const std::string& path, const std::string& what) {
  std::ostringstream bytes;
  if (path == "-") {
    bytes << std::cin.rdbuf();
    return bytes.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw DeskError("Impossible de lire " + what + " : " + path);
  }
  bytes << in.rdbuf();
  if (in.bad()) {
    throw DeskError("Impossible de lire " + what + " : " + path);
  }
  return bytes.str();
}

// One engine process and what the stand-in keeps beside it: the model and the open folder.
class Desk {
 public:
  explicit Desk(const Settings& settings) : m_settings(settings) {
    if (settings.gazetteer) {
      m_gazetteer = Gazetteer::load(*settings.gazetteer);
    }
    if (settings.rules) {
      try {
        m_rules = parse_json(read_whole_file(*settings.rules, "le fichier de règles"));
      } catch (const InvalidValue&) {
        throw DeskError("Le fichier de règles n’est pas un JSON valide : " + *settings.rules);
      }
    }
    fs::path root;
    if (settings.private_root) {
      root = *settings.private_root;
    } else {
      root = default_private_root();
      // Both levels private: the folder beside the root holds the agent library.
      try {
        make_private_dir(root.parent_path());
        make_private_dir(root);
      } catch (const std::exception&) {
        throw DeskError("Impossible de créer l’espace privé : " + root.string());
      }
    }
    const fs::path engine =
        settings.engine ? fs::path(*settings.engine) : settings.program_dir / "vardelin-engine";
    std::vector<std::string> args = {"--private-root", root.string()};
    if (automatic()) {
      args.push_back("--automatic");
    }
    m_engine = std::make_unique<EngineLink>(engine, args);
  }

  bool automatic() const { return m_gazetteer.has_value() || m_settings.detector_error; }

  // Sends a request; progress events draw the bar on standard error.
  Json call(const std::string& method, const Json& params) {
    ProgressBar bar(stderr, ::isatty(STDERR_FILENO) == 1, terminal_columns(STDERR_FILENO));
    EngineHandlers handlers;
    handlers.progress = [&bar](const Json& payload) { bar.update(payload); };
    handlers.infer = [this](const std::string& text) { return infer(text); };
    return m_engine->call(method, params, handlers);
  }

  // Opens the folder unless it is the one already open (which keeps the session's flags,
  // as the desktop application does between its requests).
  Json open(const std::string& folder) {
    const std::string key = resolve_path(folder).string();
    if (m_open_folder == key) {
      return call("state", Json::object());
    }
    m_open_folder.reset();
    Json params = Json::object();
    params["source"] = folder;
    if (m_rules) {
      params["rules"] = *m_rules;
    }
    Json state = call("open", params);
    m_open_folder = key;
    return state;
  }

 private:
  Json infer(const std::string& text) {
    Json reply = Json::object();
    reply["method"] = "inference_result";
    if (m_settings.detector_error || !m_gazetteer) {
      reply["error"] = "Le modèle local ne répond pas.";
    } else {
      reply["entities"] = m_gazetteer->detect(text);
    }
    return reply;
  }

  Settings m_settings;
  std::optional<Gazetteer> m_gazetteer;
  std::optional<Json> m_rules;
  std::unique_ptr<EngineLink> m_engine;
  std::optional<std::string> m_open_folder;
};

// ---------------------------------------------------------------------------------------------
// Showing results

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

long long count_of(const Json& state, const char* status) {
  if (state.contains("counts") && state["counts"].contains(status) &&
      state["counts"][status].is_number_integer()) {
    return state["counts"][status].get<long long>();
  }
  return 0;
}

void print_pieces(const Json& state) {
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
  std::fputs(out.c_str(), stdout);
}

size_t terminal_width() {
  if (const size_t columns = terminal_columns(STDOUT_FILENO)) {
    return columns;
  }
  if (const char* columns = std::getenv("COLUMNS")) {
    const long n = std::strtol(columns, nullptr, 10);
    if (n > 0) {
      return static_cast<size_t>(n);
    }
  }
  return 100;
}

// The file entry named by an id or a relative path; an unknown piece keeps the given text as
// its id, so that the engine's own refusal reaches the user.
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

// A label as typed, with or without its brackets.
std::string bare_label(std::string label) {
  if (label.size() >= 2 && label.front() == '[' && label.back() == ']') {
    label = label.substr(1, label.size() - 2);
  }
  return label;
}

// A word as a POSIX shell reads it back: quoted when it holds anything but plain characters.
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

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

// ---------------------------------------------------------------------------------------------
// Commands

struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  const char* details;
  std::vector<OptionDef> options;
  size_t min_args;
  size_t max_args;
  std::function<int(Desk&, const Parsed&)> run;
  // Refuses a command line that the arguments' count cannot tell wrong, before any engine.
  std::function<void(const Parsed&)> check = {};
};

int cmd_prepare(Desk& desk, const Parsed& p) {
  desk.open(p.positional[0]);
  print_pieces(desk.call("prepare", Json::object()));
  return 0;
}

int cmd_state(Desk& desk, const Parsed& p) {
  print_pieces(desk.open(p.positional[0]));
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
  std::printf("%s · %s · %s · révision %s\n\n", text_of(preview, "id").c_str(), name.c_str(),
              status_label(text_of(preview, "status")).c_str(), revision.c_str());
  const std::string original = text_of(preview, "original");
  const std::string copy = text_of(preview, "text");
  std::string out;
  if (p.has("diff")) {
    out = unified_diff(original, copy, "original : " + name, "copie : " + name);
    if (out.empty()) {
      out = "La copie est identique à l’original : rien n’a été remplacé.\n";
    }
  } else {
    const size_t width = asked_width(p).value_or(terminal_width());
    out = side_by_side(original, copy, "ORIGINAL", "COPIE PSEUDONYMISÉE", width);
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

void check_approve(const Parsed& p) {
  if (p.has("all") == (p.positional.size() > 1)) {
    throw UsageError("indiquez les pièces à valider, ou --all");
  }
}

int cmd_approve(Desk& desk, const Parsed& p) {
  const bool all = p.has("all");
  Json state = desk.open(p.positional[0]);
  std::vector<Json> targets;
  if (all) {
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
  if (targets.empty()) {
    say("Aucune pièce à valider.");
  }
  for (const Json& piece : targets) {
    Json params = Json::object();
    params["file_id"] = piece["id"];
    params["revision"] = piece.contains("revision") ? piece["revision"] : Json("");
    state = desk.call("approve", params);
    std::printf("Validée : %s  %s\n", text_of(piece, "id").c_str(), text_of(piece, "name").c_str());
  }
  std::printf("\nÀ relire : %lld · validées : %lld · à actualiser : %lld · exclues : %lld\n",
              count_of(state, "review_required"), count_of(state, "approved"),
              count_of(state, "stale"), count_of(state, "excluded"));
  if (count_of(state, "stale") > 0) {
    say("Des pièces sont à actualiser : relancez la commande prepare avant d’exporter.");
  }
  return 0;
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
    say("Ce terme figure déjà dans les règles du dossier : rien à refaire.");
    return 0;
  }
  print_pieces(state);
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
  say(renamed.empty() ? "[" + alias + "] garde son nom."
                      : "[" + alias + "] devient [" + renamed + "].");
  print_pieces(state);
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
  say("[" + source + "] est fusionné dans [" + target + "].");
  print_pieces(state);
  return 0;
}

int cmd_labels(Desk& desk, const Parsed& p) {
  const Json state = desk.open(p.positional[0]);
  const Json originals = state.value("originals", Json::object());
  if (originals.empty()) {
    std::printf(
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
  std::fputs(out.c_str(), stdout);
  return 0;
}

int cmd_clear_archived(Desk& desk, const Parsed& p) {
  desk.open(p.positional[0]);
  desk.call("clear_archived_originals", Json::object());
  say("Les valeurs archivées des personnes absentes du dossier sont effacées.");
  return 0;
}

int cmd_export(Desk& desk, const Parsed& p) {
  desk.open(p.positional[0]);
  Json params = Json::object();
  params["output"] = p.positional[1];
  if (const auto destination = p.get("destination")) {
    params["destination"] = *destination;
  }
  const Json report = desk.call("export", params);
  const fs::path output = absolute_path(p.positional[1]);
  std::printf("Export créé : %s\n", output.c_str());
  std::printf("Référence de l’export : %s\n", text_of(report, "return_marker").c_str());
  std::printf("Pièces publiées : %zu\n", report.value("files", Json::array()).size());
  for (const Json& e : report.value("excluded", Json::array())) {
    std::printf("Pièce exclue : %s (%s)\n", text_of(e, "id").c_str(), text_of(e, "reason").c_str());
  }
  std::printf("Consignes pour l’IA : %s\n", (output / text_of(report, "instructions")).c_str());
  std::printf("%s\n", text_of(report, "notice").c_str());
  return 0;
}

int cmd_restore(Desk& desk, const Parsed& p) {
  const std::string text = read_whole_file(p.positional[0], "le résultat de l’IA");
  if (!is_valid_utf8(text)) {
    throw DeskError("Le résultat de l’IA n’est pas un texte UTF-8 : " + p.positional[0]);
  }
  Json params = Json::object();
  params["text"] = text;
  const Json preview = desk.call("restore_preview", params);
  const std::string restored = text_of(preview, "text");
  std::fputs(restored.c_str(), stdout);
  if (!restored.empty() && restored.back() != '\n') {
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  say(std::to_string(preview.value("replacements", 0)) + " balise(s) rétablie(s), dossier « " +
      text_of(preview, "name") + " ».");
  if (const auto output = p.get("save")) {
    Json save = Json::object();
    save["output"] = *output;
    save["revision"] = preview["revision"];
    const Json saved = desk.call("restore_save", save);
    say("Résultat enregistré : " + text_of(saved, "output"));
  }
  return 0;
}

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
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
       "--all. Seules les pièces validées sont exportées.",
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
      {"export",
       "export DOSSIER SORTIE [--destination CHEMIN]",
       "exporte les copies validées pour un assistant IA",
       "Crée le nouveau dossier SORTIE avec les copies validées, index.json et les consignes "
       "AGENTS.md, et affiche la référence [DOSSIER_…] que l’assistant doit conserver. "
       "--destination indique l’emplacement final du dossier s’il doit être déplacé.",
       {{"destination", true}},
       2,
       2,
       cmd_export},
      {"restore",
       "restore FICHIER [--save SORTIE]",
       "rétablit les vraies valeurs dans le résultat d’un assistant",
       "Lit le texte rendu par l’assistant (« - » pour l’entrée standard), affiche le texte "
       "avec les vraies valeurs, puis, avec --save, l’enregistre dans un nouveau fichier .txt "
       "ou .md, hors des exports et de l’espace privé.",
       {{"save", true}},
       1,
       1,
       cmd_restore},
  };
  return table;
}

const Command* find_command(const std::string& name) {
  for (const Command& c : commands()) {
    if (name == c.name) {
      return &c;
    }
  }
  return nullptr;
}

std::string global_usage() {
  std::string out =
      "vardelin-desk : le poste de travail Vardelin en ligne de commande.\n"
      "Il lance le moteur vardelin-engine et lui transmet chaque demande.\n\n"
      "Usage : vardelin-desk [OPTIONS] COMMANDE [ARGUMENTS]\n\nCommandes :\n";
  std::vector<std::vector<std::string>> rows;
  for (const Command& c : commands()) {
    rows.push_back({std::string("  ") + c.name, c.summary});
  }
  rows.push_back({"  agent", "connecte des dossiers pour les agents IA et appelle leurs outils"});
  rows.push_back({"  shell", "lit des commandes, une par ligne, servies par un seul moteur"});
  const std::string listed = table({"", ""}, rows);
  out += listed.substr(listed.find('\n') + 1);
  out +=
      "\nOptions :\n"
      "  --private-root DOSSIER  espace privé (par défaut $XDG_DATA_HOME/vardelin/private,\n"
      "                          sinon ~/.local/share/vardelin/private, créé en mode 0700)\n"
      "  --engine CHEMIN         moteur à lancer (par défaut vardelin-engine à côté de ce\n"
      "                          programme)\n"
      "  --gazetteer FICHIER     modèle local de substitution : un lexique JSON de\n"
      "                          {\"kind\", \"value\"} ; le moteur est lancé avec --automatic\n"
      "  --detector-error        le modèle local répond par une erreur à chaque analyse\n"
      "  --rules FICHIER         règles JSON données à l’ouverture du dossier (par défaut\n"
      "                          celles enregistrées avec le dossier)\n"
      "  -h, --help              affiche cette aide\n\n"
      "Aide d’une commande : vardelin-desk COMMANDE --help\n";
  return out;
}

// Fills a paragraph into lines of at most `width` columns, breaking at spaces.
std::string fill(std::string text, size_t width) {
  // No-break spaces keep French quotation marks with their words.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"« ", "«\u00a0"},
                                 std::pair<std::string, std::string>{" »", "\u00a0»"}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
    }
  }
  std::string out;
  std::string line;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    if (!line.empty() && display_width(line) + 1 + display_width(word) > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line + "\n";
}

std::string command_usage(const Command& c) {
  std::string summary = c.summary;
  if (!summary.empty() && summary[0] >= 'a' && summary[0] <= 'z') {
    summary[0] = static_cast<char>(summary[0] - 'a' + 'A');
  }
  return std::string("Usage : vardelin-desk [OPTIONS] ") + c.synopsis + "\n\n" + summary + ".\n" +
         fill(c.details, 78) + "\nOptions globales : vardelin-desk --help\n";
}

std::string shell_usage() {
  return "Usage : vardelin-desk [OPTIONS] shell\n\n" +
         fill(
             "Lit des commandes sur l’entrée standard, une par ligne, sans le nom du programme "
             "(par exemple « prepare Dossier »), et les sert toutes avec un seul moteur, comme "
             "l’application de bureau : un dossier reste ouvert d’une commande à l’autre. Les "
             "guillemets regroupent les mots ; # commence un commentaire ; « help » et « exit » "
             "sont disponibles. Le statut de sortie est celui de la dernière commande.",
             78);
}

void print_usage_error(const std::string& what, const std::string& usage_hint) {
  std::fprintf(stderr, "vardelin-desk : %s\n%s", what.c_str(), usage_hint.c_str());
}

// The agent commands have their own sub-commands and help; they share the engine session.
int run_agent_command(const std::vector<std::string>& words, const std::function<Desk&()>& desk) {
  try {
    return run_agent(std::vector<std::string>(words.begin() + 1, words.end()), [&]() -> EngineCall {
      Desk& session = desk();
      return [&session](const std::string& method, const Json& params) {
        return session.call(method, params);
      };
    });
  } catch (const UsageError& e) {
    print_usage_error(e.what(), "Voir : vardelin-desk agent --help\n");
    return EXIT_USAGE;
  } catch (const EngineRefusal& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return EXIT_REFUSED;
  } catch (const DeskError& e) {
    std::fprintf(stderr, "vardelin-desk : %s\n", e.what());
    return EXIT_REFUSED;
  }
}

// Parses and runs one command (the words after the global options) against a desk made on
// demand, so that --help and usage errors never start an engine.
int run_command(const std::vector<std::string>& words, const std::function<Desk&()>& desk) {
  if (words[0] == "agent") {
    return run_agent_command(words, desk);
  }
  const Command* command = find_command(words[0]);
  if (command == nullptr) {
    print_usage_error("commande inconnue : " + words[0], "Voir : vardelin-desk --help\n");
    return EXIT_USAGE;
  }
  const std::string hint = std::string("Voir : vardelin-desk ") + command->name + " --help\n";
  try {
    const Parsed parsed = parse_options(std::vector<std::string>(words.begin() + 1, words.end()),
                                        command->options, false);
    if (parsed.help) {
      std::fputs(command_usage(*command).c_str(), stdout);
      return 0;
    }
    if (parsed.positional.size() < command->min_args ||
        parsed.positional.size() > command->max_args) {
      throw UsageError(std::string("arguments attendus : ") + command->synopsis);
    }
    if (command->check) {
      command->check(parsed);
    }
    return command->run(desk(), parsed);
  } catch (const UsageError& e) {
    print_usage_error(e.what(), hint);
    return EXIT_USAGE;
  } catch (const EngineRefusal& e) {
    // The engine's own message, unchanged: it is the one the user must see.
    std::fprintf(stderr, "%s\n", e.what());
    return EXIT_REFUSED;
  } catch (const DeskError& e) {
    std::fprintf(stderr, "vardelin-desk : %s\n", e.what());
    return EXIT_REFUSED;
  }
}

int run_shell(const Settings& settings) {
  Desk desk(settings);
  const bool interactive = ::isatty(STDIN_FILENO) == 1;
  int status = 0;
  std::string line;
  for (;;) {
    if (interactive) {
      std::fputs("vardelin> ", stdout);
      std::fflush(stdout);
    }
    if (!std::getline(std::cin, line)) {
      break;
    }
    std::vector<std::string> words;
    try {
      words = split_words(line);
    } catch (const UsageError& e) {
      print_usage_error(e.what(), "");
      status = EXIT_USAGE;
      continue;
    }
    if (words.empty()) {
      continue;
    }
    if (words[0] == "exit" || words[0] == "quit") {
      break;
    }
    if (words[0] == "help") {
      if (words.size() > 1 && words[1] == "agent") {
        std::fputs(agent_usage().c_str(), stdout);
        status = 0;
        continue;
      }
      const Command* c = words.size() > 1 ? find_command(words[1]) : nullptr;
      std::fputs(c != nullptr ? command_usage(*c).c_str() : global_usage().c_str(), stdout);
      status = 0;
      continue;
    }
    status = run_command(words, [&desk]() -> Desk& { return desk; });
    std::fflush(stdout);
  }
  if (interactive) {
    std::fputc('\n', stdout);
  }
  return status;
}

}  // namespace

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  bool in_word = false;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) {
        words.push_back(current);
        current.clear();
        in_word = false;
      }
      ++i;
    } else if (c == '#' && !in_word) {
      break;
    } else if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) {
        throw UsageError("guillemet non fermé");
      }
      current.append(line.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) {
          throw UsageError("guillemet non fermé");
        }
        if (line[i] == '"') {
          ++i;
          break;
        }
        // Inside double quotes a backslash escapes only what a POSIX shell lets it escape.
        if (line[i] == '\\' && i + 1 < line.size() &&
            (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$' ||
             line[i + 1] == '`')) {
          ++i;
        }
        current.push_back(line[i]);
        ++i;
      }
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      current.push_back(line[i + 1]);
      in_word = true;
      i += 2;
    } else {
      current.push_back(c);
      in_word = true;
      ++i;
    }
  }
  if (in_word) {
    words.push_back(current);
  }
  return words;
}

int run_desk(const std::vector<std::string>& args, const fs::path& program_dir) {
  Settings settings;
  settings.program_dir = program_dir;
  Parsed global;
  try {
    global = parse_options(args,
                           {{"private-root", true},
                            {"engine", true},
                            {"gazetteer", true},
                            {"detector-error", false},
                            {"rules", true}},
                           true);
  } catch (const UsageError& e) {
    print_usage_error(e.what(), "Voir : vardelin-desk --help\n");
    return EXIT_USAGE;
  }
  if (global.help) {
    std::fputs(global_usage().c_str(), stdout);
    return 0;
  }
  if (global.positional.empty()) {
    print_usage_error("indiquez une commande", global_usage());
    return EXIT_USAGE;
  }
  settings.private_root = global.get("private-root");
  settings.engine = global.get("engine");
  settings.gazetteer = global.get("gazetteer");
  settings.detector_error = global.has("detector-error");
  settings.rules = global.get("rules");

  try {
    if (global.positional[0] == "shell") {
      if (global.positional.size() == 2 &&
          (global.positional[1] == "--help" || global.positional[1] == "-h")) {
        std::fputs(shell_usage().c_str(), stdout);
        return 0;
      }
      if (global.positional.size() != 1) {
        print_usage_error("shell ne prend pas d’argument", shell_usage());
        return EXIT_USAGE;
      }
      return run_shell(settings);
    }
    std::unique_ptr<Desk> desk;
    const int status = run_command(global.positional, [&]() -> Desk& {
      desk = std::make_unique<Desk>(settings);
      return *desk;
    });
    return status;
  } catch (const DeskError& e) {
    std::fprintf(stderr, "vardelin-desk : %s\n", e.what());
    return EXIT_REFUSED;
  }
}

}  // namespace vardelin::desk
