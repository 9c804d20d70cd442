/*
 * Implements the desk's `agent` subcommands from a fixed table of AgentCommand rows, each giving a
 * synopsis, a summary, the options that take a value, bounds on the word count and a handler.
 * run_agent finds the row by its first word and parses --json plus that row's options, checking
 * each value as it is read. It then enforces the word count and calls either run_alone with the
 * settings alone, or run with a function that yields the Desk on demand. Most handlers build a
 * JSON request and pass it to ask_engine, which sends one call, with a spinner for publishing
 * tools on a terminal. ask_engine prints the reply raw under --json and as French text otherwise;
 * serve and bundle use the Desk directly, and doctor never asks for it.
 */
#include "desk/agent_commands.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent_catalog/catalog.h"
#include "desk/agent_doctor.h"
#include "desk/agent_server.h"
#include "desk/bundle_command.h"
#include "desk/command_table.h"
#include "desk/errors.h"
#include "desk/options.h"
#include "desk/show.h"
#include "desk/text_layout.h"
#include "storage/files.h"

namespace vardelin::desk {
namespace {

namespace fs = std::filesystem;

// One `agent` subcommand: its help, the options that it takes besides --json, how many words it
// takes, and what it does. Unlike the other commands' rows, `run` is handed the way to the desk
// rather than the desk: a request is built (and an @FILE read) before the engine starts, so that
// a word it cannot take starts no engine.
struct AgentCommand {
  // An option that takes a value, as `--name VALUE` or `--name=VALUE`; `check` refuses a value
  // as soon as it is read.
  struct Option {
    // Written without dashes; run_agent stores the parsed value under this same name, so handlers
    // look it up with p.get(name).
    const char* name;
    // May be null. When set, it is called before the value is stored, and a throw stops the
    // command before any engine is asked for.
    void (*check)(const std::string& value);
  };
  // Compared exactly with the word after `agent` by find_agent_command.
  const char* name;
  // Shown in help and quoted in the error for a wrong number of words.
  const char* synopsis;
  // Starts in lower case: command_help raises its first byte, and agent_usage prints it as
  // written.
  const char* summary;
  std::vector<Option> options;
  // Inclusive bounds on the positional words left after option parsing; `call` passes size_t(-1)
  // as its maximum, so any number of NAME=VALUE words passes.
  size_t min_args;
  size_t max_args;
  // Calling the function yields the Desk and so brings the engine up, so handlers build their
  // parameters first and call it last.
  std::function<int(const Console& console, const std::function<Desk&()>& desk,
                    const Parsed& parsed)>
      run;
  // Instead of `run`, for a subcommand that must not start an engine (nor wait for the private
  // root that `agent serve` holds): it is handed the settings alone.
  std::function<int(const Console& console, const Settings& settings, const Parsed& parsed)>
      run_alone = {};
};

// Capitalises by moving the first byte by the ASCII case offset, so "autorise le dossier" becomes
// "Autorise le dossier".
std::string command_help(const AgentCommand& c) {
  std::string summary = c.summary;
  summary[0] = static_cast<char>(summary[0] - 'a' + 'A');
  return std::string("Usage : vardelin-desk [OPTIONS] ") + c.synopsis + " [--json]\n\n" + summary +
         ".\n--json écrit la réponse du moteur telle quelle, en une ligne JSON, au lieu de la "
         "mettre en forme.\n";
}

// While a publishing call runs, the engine sends nothing: a spinner with the elapsed time shows
// on a terminal that the desk is waiting, not stuck.
class Spinner {
 public:
  // Draws on `err` when `shown`.
  Spinner(FILE* err, bool shown) : m_err(err) {
    // Without `shown` no thread starts, and the destructor returns at once because nothing is
    // joinable.
    if (shown) {
      m_thread = std::thread([this] { spin(); });
    }
  }
  ~Spinner() {
    if (!m_thread.joinable()) {
      return;
    }
    {
      // m_done is set under the mutex so that the predicate in spin's wait_for sees it, and the
      // join waits for the final erase to finish.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

 private:
  // Holds the mutex except while it waits. The first wait is 300 ms and later ones are 150 ms, so
  // an answer after one second draws frames at about 300, 450, 600, 750 and 900 ms, each showing
  // "0 s" because whole seconds are truncated.
  void spin() {
    static const char* const FRAMES[] = {"|", "/", "-", "\\"};
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (size_t frame = 0;; ++frame) {
      // A quick answer draws nothing.
      if (m_wake.wait_for(lock, std::chrono::milliseconds(frame == 0 ? 300 : 150),
                          [this] { return m_done; })) {
        break;
      }
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
              .count();
      // The leading carriage return redraws over the same line rather than adding lines.
      std::fprintf(m_err, "\r%s Publication automatique en cours… %lld s", FRAMES[frame % 4],
                   static_cast<long long>(seconds));
      std::fflush(m_err);
      m_drawn = true;
    }
    // Clears the line only if something was drawn, so a quick answer leaves the terminal
    // untouched.
    if (m_drawn) {
      std::fputs("\r\033[K", m_err);
      std::fflush(m_err);
    }
  }

  FILE* m_err;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_done = false;
  bool m_drawn = false;
};

bool publishes(const std::string& name) {
  // Unknown names get a null row and count as non-publishing, so they never show a spinner.
  const Tool* row = find_tool(name);
  return row != nullptr && row->reads_dossier;
}

void print_dossiers(const Console& console, const Json& state) {
  std::vector<std::vector<std::string>> rows;
  // A reply without "dossiers" yields no rows and prints the "no dossier" message instead of an
  // empty table.
  for (const Json& d : state.value("dossiers", Json::array())) {
    rows.push_back({text_of(d, "id"), d.value("enabled", false) ? "autorisé" : "déconnecté",
                    text_of(d, "source"), text_of(d, "output")});
  }
  if (rows.empty()) {
    std::fputs("Aucun dossier connecté.\n", console.out);
    return;
  }
  std::fputs(table({"DOSSIER", "ÉTAT", "SOURCE", "COPIES"}, rows).c_str(), console.out);
}

// A tool's result, laid out for a reader.
void print_tool_result(const Console& console, const std::string& name, const Json& result) {
  FILE* out = console.out;
  const Tool* row = find_tool(name);
  // A name outside the catalogue falls into the operation_status case and prints the reply as wire
  // JSON.
  switch (row == nullptr ? ToolId::operation_status : row->id) {
    case ToolId::status: {
      std::string formats;
      for (const Json& f : result.value("formats", Json::array())) {
        // Joins the format names with ", ", with no separator before the first.
        formats += (formats.empty() ? "" : ", ") + f.get<std::string>();
      }
      std::fprintf(out, "Vardelin : %s · modèle local : %s · formats : %s\n",
                   text_of(result, "status").c_str(),
                   result.value("automatic", false) ? "oui" : "non", formats.c_str());
      return;
    }
    case ToolId::list_dossiers:
      for (const Json& d : result.value("dossiers", Json::array())) {
        std::fprintf(out, "%s\n", text_of(d, "id").c_str());
      }
      return;
    case ToolId::open_dossier: {
      std::fprintf(out, "Publication : %s\n", text_of(result, "folder").c_str());
      std::fprintf(out, "Référence : %s\n", text_of(result, "return_marker").c_str());
      std::vector<std::vector<std::string>> rows;
      for (const Json& f : result.value("files", Json::array())) {
        rows.push_back({text_of(f, "id"), text_of(f, "path")});
      }
      for (const Json& e : result.value("excluded", Json::array())) {
        rows.push_back({text_of(e, "id"), "exclue : " + text_of(e, "reason")});
      }
      std::fputs(table({"PIÈCE", "COPIE"}, rows).c_str(), out);
      std::fprintf(out, "%s\n", text_of(result, "notice").c_str());
      return;
    }
    case ToolId::read_piece: {
      // File id and marker go to stderr, so stdout carries only the piece's text and can be
      // redirected as is.
      std::fprintf(console.err, "%s · %s\n", text_of(result, "file_id").c_str(),
                   text_of(result, "return_marker").c_str());
      const std::string text = text_of(result, "text");
      std::fputs(text.c_str(), out);
      // Adds a final newline only when the text lacks one, so the shell prompt starts on its own
      // line.
      if (!text.empty() && text.back() != '\n') {
        std::fputc('\n', out);
      }
      return;
    }
    case ToolId::search: {
      const Json matches = result.value("matches", Json::array());
      for (const Json& m : matches) {
        // The line number is dumped as JSON, so a match without "line" prints "null" in that
        // place.
        std::fprintf(out, "%s:%s: %s\n", text_of(m, "file_id").c_str(),
                     m.value("line", Json()).dump().c_str(), text_of(m, "text").c_str());
      }
      std::fprintf(console.err, "%zu résultat(s)%s · %s\n", matches.size(),
                   result.value("truncated", false) ? ", liste tronquée" : "",
                   text_of(result, "return_marker").c_str());
      return;
    }
    case ToolId::save_result:
      std::fprintf(out, "Résultat enregistré en privé. Reçu : %s\n",
                   text_of(result, "receipt").c_str());
      return;
    case ToolId::operation_status:
      // The application answers it, and a name outside the catalogue has no layout of its own.
      std::fprintf(out, "%s\n", write_json(result, JsonLayout::wire).c_str());
      return;
  }
}

// Serves the bridge's calls until Ctrl-C: the loopback endpoint and its descriptor.
int serve_agents(Desk& desk, const std::optional<std::string>& connection,
                 const std::optional<std::chrono::milliseconds>& processing_after) {
  // connection_of picks the connection file: the given one, or connection.json beside the private
  // root; processing_after overrides the default only when the option was given.
  AgentServerOptions options;
  options.connection = connection_of(desk.private_root(), connection);
  if (processing_after) {
    options.processing_after = *processing_after;
  }
  // Serialises the log callback so that each printed line and its flush happen together.
  std::mutex log_mutex;
  AgentServer server(
      [&desk](const std::string& name, const Json& args) {
        // Each bridge call is forwarded as agent_call with name and args, the same request shape
        // that call_tool builds.
        Json params = Json::object();
        params["name"] = name;
        params["args"] = args;
        return desk.call("agent_call", params);
      },
      options,
      [&log_mutex](const AgentLogEntry& entry) {
        std::lock_guard<std::mutex> lock(log_mutex);
        std::printf("%s\n", entry.line().c_str());
        std::fflush(stdout);
      });
  say(stderr, "Descripteur de connexion : " + absolute_path(options.connection).string());
  // The channel object stays alive until serve_until_signal returns.
  const auto channel = open_command_channel(desk);
  return serve_until_signal(server);
}

// Whether a request may publish a dossier, which is worth a spinner on a terminal.
enum class Wait { short_answer, publication };

// Sends one request to the engine once it is built, then prints the answer: as it came with
// --json, laid out by `print` otherwise.
int ask_engine(const std::function<Desk&()>& desk, const Parsed& parsed, const std::string& method,
               const Json& params, Wait wait, const std::function<void(const Json&)>& print) {
  // Only here is the Desk obtained, after the caller has built and checked params.
  Desk& session = desk();
  const Console& console = session.console();
  Json result;
  {
    Spinner spinner(console.err, wait == Wait::publication && console.err_is_terminal());
    result = session.call(method, params);
  }
  if (parsed.has("json")) {
    std::fprintf(console.out, "%s\n", write_json(result, JsonLayout::wire).c_str());
  } else {
    print(result);
  }
  // Failures reach the caller as exceptions from call, so a returned status is always 0.
  return 0;
}

int connect_folder(const Console& console, const std::function<Desk&()>& desk, const Parsed& p) {
  Json params = Json::object();
  // Both paths go through console.path; the table's bounds of two words make both indexes valid.
  params["source"] = console.path(p.positional[0]);
  params["output"] = console.path(p.positional[1]);
  return ask_engine(
      desk, p, "agent_register", params, Wait::short_answer, [&console](const Json& result) {
        std::fprintf(console.out, "Dossier connecté : %s\n", text_of(result, "id").c_str());
      });
}

int disconnect_folder(const Console& console, const std::function<Desk&()>& desk, const Parsed& p) {
  Json params = Json::object();
  params["dossier_id"] = p.positional[0];
  return ask_engine(
      desk, p, "agent_revoke", params, Wait::short_answer, [&console](const Json& result) {
        std::fprintf(console.out, "Dossier déconnecté : %s\n", text_of(result, "id").c_str());
      });
}

int list_folders(const Console& console, const std::function<Desk&()>& desk, const Parsed& p) {
  return ask_engine(desk, p, "agent_state", Json::object(), Wait::short_answer,
                    [&console](const Json& result) { print_dossiers(console, result); });
}

int call_tool(const Console& console, const std::function<Desk&()>& desk, const Parsed& p) {
  // The first word names the tool; every later word becomes one argument through tool_arguments,
  // which may read @FILE before the engine starts.
  const std::string& tool = p.positional[0];
  Json params = Json::object();
  params["name"] = tool;
  params["args"] = tool_arguments(
      std::vector<std::string>(p.positional.begin() + 1, p.positional.end()), console);
  // Only catalogue tools that read a dossier may publish, so only they wait with a spinner.
  return ask_engine(desk, p, "agent_call", params,
                    publishes(tool) ? Wait::publication : Wait::short_answer,
                    [&](const Json& result) { print_tool_result(console, tool, result); });
}

void check_milliseconds(const std::string& value) {
  // Parses the value only to reject it early and discards the result; serve parses it again.
  milliseconds_of(value);
}

int serve(const Console&, const std::function<Desk&()>& desk, const Parsed& p) {
  std::optional<std::chrono::milliseconds> processing_after;
  if (const auto value = p.get("processing-after")) {
    // Already validated by check_milliseconds during parsing, so this parse of the same text
    // succeeds.
    processing_after = milliseconds_of(*value);
  }
  return serve_agents(desk(), p.get("connection"), processing_after);
}

int bundle(const Console& console, const std::function<Desk&()>& desk, const Parsed& p) {
  Desk& session = desk();
  std::optional<std::string> connection = p.get("connection");
  // An explicit connection is resolved through console.path before connection_of; without one, the
  // default beside the private root is used.
  if (connection) {
    connection = console.path(*connection);
  }
  return write_agent_bundles(session, console.path(p.positional[0]),
                             connection_of(session.private_root(), connection));
}

int doctor(const Console& console, const Settings& settings, const Parsed& p) {
  DoctorPlaces places;
  // Every place is derived from the settings and the environment; no Desk is asked for, so no
  // engine starts.
  places.connection = absolute_path(connection_of(private_root_of(settings), p.get("connection")));
  places.engine = absolute_path(engine_of(settings));
  if (!p.positional.empty()) {
    places.bundle = absolute_path(console.path(p.positional[0]));
  }
  const std::optional<fs::path> home = home_folder();
  if (!home) {
    throw DeskError("Impossible de trouver le dossier personnel.");
  }
  places.home = *home;
  // Codex's own rule for its home folder.
  const char* codex_home = std::getenv("CODEX_HOME");
  // A non-empty CODEX_HOME wins; an unset or empty one falls back to .codex in the home folder.
  places.codex_home = codex_home != nullptr && codex_home[0] != '\0' ? fs::path(codex_home)
                                                                     : places.home / ".codex";
  // An empty console.cwd means the process's own working directory.
  places.folder = console.cwd.empty() ? fs::current_path() : console.cwd;
  return print_doctor(console.out, run_doctor(places), p.has("json"));
}

const std::vector<AgentCommand>& agent_commands() {
  // Built once on first use; its order is the order in which agent_usage lists the subcommands.
  static const std::vector<AgentCommand> table = {
      {"connect",
       "agent connect SOURCE COPIES",
       "autorise le dossier SOURCE pour les agents ; leurs copies sont publiées dans COPIES",
       {},
       2,
       2,
       connect_folder},
      {"disconnect",
       "agent disconnect IDENTIFIANT",
       "retire l’autorisation du dossier (ses publications restent)",
       {},
       1,
       1,
       disconnect_folder},
      {"list",
       "agent list",
       "liste les dossiers connectés, autorisés ou non",
       {},
       0,
       0,
       list_folders},
      {"call",
       "agent call OUTIL [NOM=VALEUR...]",
       "appelle un outil d’agent comme un agent le ferait ; VALEUR @FICHIER lit un fichier "
       "(@- l’entrée standard)",
       {},
       1,
       static_cast<size_t>(-1),
       call_tool},
      {"serve",
       "agent serve [--connection FICHIER] [--processing-after MS]",
       "sert les agents : le point d’accès local du pont vardelin-engine --agent-client. "
       "Écoute sur 127.0.0.1 (port libre), écrit le descripteur de connexion (par défaut "
       "connection.json à côté de l’espace privé, mode 0600) et transmet au moteur chaque appel "
       "d’outil portant son jeton, un à la fois. Un appel qui dure plus de MS millisecondes "
       "(3000 par défaut) est répondu « processing », à suivre avec vardelin_operation_status. "
       "Affiche une ligne par appel (outil, dossier, durée, issue) et s’arrête proprement sur "
       "Ctrl-C, en retirant le descripteur. Tant qu’il tourne, les autres commandes "
       "vardelin-desk sur le même espace privé lui sont transmises et exécutées par son moteur",
       {{"connection", nullptr}, {"processing-after", check_milliseconds}},
       0,
       0,
       serve},
      {"bundle",
       "agent bundle DOSSIER [--connection FICHIER]",
       "écrit dans DOSSIER, qui ne doit pas exister, les intégrations de cet ordinateur : un "
       "plugin Codex et sa place de marché locale, un plugin Cowork (aussi plugin Claude Code "
       "local, en dossier et en archive Vardelin-Cowork.zip), un plugin Hermes et LIRE-MOI.txt. "
       "Elles lancent ce moteur, par son chemin absolu, avec --agent-client et le descripteur "
       "que serve écrit (le même --connection) ; la marche à suivre pour chaque hôte s’affiche "
       "ensuite",
       {{"connection", nullptr}},
       1,
       1,
       bundle},
      {"doctor",
       "agent doctor [DOSSIER] [--connection FICHIER]",
       "vérifie, une ligne par point, ce qu’un agent doit trouver : le descripteur de connexion "
       "(fichier ordinaire, mode 0600, à vous, lisible), le point d’accès qui répond avec son "
       "jeton, une décision réelle du hook pour chaque adaptateur (un outil Vardelin autorisé, "
       "le shell de l’hôte refusé, avec leur durée), le moteur que lancent les intégrations de "
       "DOSSIER (présent, exécutable, de la même version), et ce que Codex et Claude Code ont "
       "enregistré : plugin vardelin installé, hook approuvé ou dossier courant approuvé. "
       "N’affiche jamais le jeton. Sort avec 1 si une vérification échoue, avec ce qu’il faut "
       "faire ; ne démarre pas de moteur et peut tourner pendant « agent serve »",
       {{"connection", nullptr}},
       0,
       1,
       nullptr,
       doctor},
  };
  return table;
}

const AgentCommand* find_agent_command(const std::string& name) {
  // Linear search by exact name; returns null for an unknown word, which callers turn into an
  // error or into "not alone".
  for (const auto& c : agent_commands()) {
    if (name == c.name) {
      return &c;
    }
  }
  return nullptr;
}

}  // namespace

std::chrono::milliseconds milliseconds_of(const std::string& text) {
  // Twenty-four hours: 24 × 3600 × 1000 = 86,400,000 ms.
  constexpr long long MAX_MS = 24LL * 3600 * 1000;
  long long ms = 0;
  // Only 1 to 8 ASCII digits are accepted, so stoll cannot overflow and sign, space or decimal
  // point fail. ms is assigned only when the earlier tests pass: "3000" gives 3000 ms, while
  // "90000000" is eight digits but above the limit and is refused.
  if (text.empty() || text.size() > 8 ||
      text.find_first_not_of("0123456789") != std::string::npos ||
      (ms = std::stoll(text)) > MAX_MS) {
    throw UsageError("durée en millisecondes attendue : " + text);
  }
  return std::chrono::milliseconds(ms);
}

fs::path connection_of(const fs::path& private_root, const std::optional<std::string>& connection) {
  // A given string is used unchanged; otherwise connection.json sits in the parent of the resolved
  // private root, so a root at /x/espace gives /x/connection.json.
  return connection ? fs::path(*connection)
                    : resolve_path(private_root).parent_path() / "connection.json";
}

Json tool_arguments(const std::vector<std::string>& words, const Console& console) {
  Json args = Json::object();
  for (const auto& word : words) {
    // Splits at the first '=', so "q=a=b" gives q the value "a=b"; an empty name or a word without
    // '=' is refused.
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw UsageError("argument attendu sous la forme NOM=VALEUR : " + word);
    }
    std::string value = word.substr(eq + 1);
    // A value starting with '@' is replaced by what console.read returns for the rest of it, which
    // the help says may be a file or "-" for standard input.
    if (value.starts_with("@")) {
      value = console.read(value.substr(1), "la valeur de " + word.substr(0, eq));
    }
    // A repeated name overwrites the earlier one, so the last occurrence wins.
    args[word.substr(0, eq)] = std::move(value);
  }
  return args;
}

bool agent_runs_alone(const std::vector<std::string>& words) {
  // In the table only `doctor` sets run_alone, so this lets the caller skip starting an engine for
  // it alone.
  const AgentCommand* command = words.empty() ? nullptr : find_agent_command(words[0]);
  return command != nullptr && command->run_alone;
}

std::string agent_usage() {
  std::string out =
      "Usage : vardelin-desk [OPTIONS] agent SOUS-COMMANDE [ARGUMENTS] [--json]\n\n"
      "Les dossiers autorisés pour les agents IA et leurs appels d’outils, servis par le "
      "moteur.\n\nSous-commandes :\n";
  for (const auto& c : agent_commands()) {
    out += std::string("  ") + c.synopsis + "\n      " + c.summary + "\n";
  }
  out +=
      "\nLes outils de lecture publient le dossier automatiquement : le moteur doit avoir un "
      "modèle local (--gazetteer).\nAide d’une sous-commande : vardelin-desk agent "
      "SOUS-COMMANDE --help\n";
  return out;
}

int run_agent(const std::vector<std::string>& words, const Console& console,
              const std::function<Desk&()>& desk, const Settings& settings) {
  if (words.empty()) {
    throw UsageError("indiquez une sous-commande de agent");
  }
  // Help is recognised here only as the first word; after a subcommand, --help arrives as a parser
  // help event and prints that subcommand's help.
  if (words[0] == "--help" || words[0] == "-h") {
    std::fputs(agent_usage().c_str(), console.out);
    return 0;
  }
  const AgentCommand* command = find_agent_command(words[0]);
  if (command == nullptr) {
    throw UsageError("sous-commande inconnue : agent " + words[0]);
  }
  // --json, then the subcommand's own options, each taking a value.
  std::vector<LongOption> options = {{"json", false}};
  for (const auto& option : command->options) {
    options.push_back({option.name, true});
  }
  ParsedOptions found = parse_long_options("vardelin-desk", {words.begin() + 1, words.end()},
                                           options, Operands::anywhere);
  Parsed parsed;
  for (const OptionEvent& event : found.events) {
    switch (event.kind) {
      case OptionEvent::Kind::option:
        if (event.index > 0 && command->options[event.index - 1].check != nullptr) {
          command->options[event.index - 1].check(event.value);
        }
        // Values are keyed by name, so an option given twice keeps its last value.
        parsed.values[options[event.index].name] = event.value;
        break;
      case OptionEvent::Kind::help:
        std::fputs(command_help(*command).c_str(), console.out);
        return 0;
      case OptionEvent::Kind::missing_value:
        throw UsageError("valeur manquante pour " + event.argument);
      case OptionEvent::Kind::unknown:
        throw UsageError("option inconnue : " + event.argument);
    }
  }
  parsed.positional = std::move(found.operands);
  // Counted after parsing, since Operands::anywhere lets options and words be mixed in any order.
  if (parsed.positional.size() < command->min_args ||
      parsed.positional.size() > command->max_args) {
    throw UsageError(std::string("arguments attendus : ") + command->synopsis);
  }
  // A row with run_alone never calls its run, so `doctor` rightly leaves run null.
  if (command->run_alone) {
    return command->run_alone(console, settings, parsed);
  }
  return command->run(console, desk, parsed);
}

}  // namespace vardelin::desk
