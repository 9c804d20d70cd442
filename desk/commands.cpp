/*
 * Turns a command line into an exit status. run_desk parses the global options, sends `shell` to
 * its own loop, and either hands a command to the process that holds the private root (hand_over,
 * then forward_command) or runs it here through run_command, whose desk is built only when the
 * command's body asks for it. run_command looks the name up in the table that commands() builds
 * once, parses options, checks argument counts and the command's own check, and turns UsageError,
 * EngineRefusal and DeskError into exit statuses through reporting_errors. On the serving side,
 * open_command_channel routes each client to run_forwarded, which refuses what the serving desk
 * cannot carry out and then reuses run_command on that same desk.
 */
#include "desk/commands.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <utility>

#include "common/errors.h"
#include "desk/agent_commands.h"
#include "desk/channel.h"
#include "desk/command_table.h"
#include "desk/errors.h"
#include "desk/options.h"
#include "desk/root_lock.h"
#include "desk/text_layout.h"
#include "storage/files.h"

namespace vardelin::desk {

namespace fs = std::filesystem;

// First swaps the plain space beside « and » for a no-break space, which the word splitter does
// not split at, so a quotation mark never ends up alone at a line's edge. Then it fills greedily:
// a word joins the line unless a space plus the word would pass `width`. For example, width 10 and
// "ab cde fghij" give "ab cde" (6 columns), then 6+1+5=12 breaks, so the result is "ab
// cde\nfghij\n".
std::string fill(std::string text, size_t width) {
  // No-break spaces keep French quotation marks with their words.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"« ", "«\u00a0"},
                                 std::pair<std::string, std::string>{" »", "\u00a0»"}}) {
    // Searching again from `at` cannot loop, because the replacement no longer contains the
    // pattern.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
    }
  }
  std::string out;
  std::string line;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    // Widths are counted in display columns, not bytes, so accented letters count once. A word
    // wider than `width` is never cut: it gets a line of its own.
    if (!line.empty() && display_width(line) + 1 + display_width(word) > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  // The result always ends with a newline. Empty or all-blank text gives just "\n".
  return out + line + "\n";
}

const std::vector<Command>& commands() {
  // Built on first use and kept for the program's life, so the pointers find_command returns stay
  // valid. `agent` and `shell` are not in it.
  static const std::vector<Command> table = [] {
    std::vector<Command> all = review_commands();
    for (Command& c : export_commands()) {
      all.push_back(std::move(c));
    }
    all.push_back(ui_command());
    return all;
  }();
  return table;
}

// A linear search, where the first match wins. It returns null for "agent" and "shell", which are
// dispatched elsewhere.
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
  rows.push_back({"  agent",
                  "connecte des dossiers pour les agents IA, appelle leurs outils, "
                  "les sert au pont local et vérifie l’installation (agent doctor)"});
  rows.push_back({"  shell", "lit des commandes, une par ligne, servies par un seul moteur"});
  // The header row is empty, so only its first line, the header's, is dropped.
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

std::string command_usage(const Command& c) {
  std::string summary = c.summary;
  // Only a first byte from a to z is capitalised. A summary that starts with an accented letter
  // keeps it unchanged.
  if (!summary.empty() && summary[0] >= 'a' && summary[0] <= 'z') {
    summary[0] = static_cast<char>(summary[0] - 'a' + 'A');
  }
  return std::string("Usage : vardelin-desk [OPTIONS] ") + c.synopsis + "\n\n" + summary + ".\n" +
         fill(c.details, 78) + "\nOptions globales : vardelin-desk --help\n";
}

void print_usage_error(FILE* err, const std::string& what, const std::string& usage_hint) {
  std::fprintf(err, "vardelin-desk : %s\n%s", what.c_str(), usage_hint.c_str());
}

namespace {

// Runs a command's body and turns its failures into what the user sees and the exit status.
int reporting_errors(FILE* err, const std::string& hint, const std::function<int()>& body) {
  // Only these three kinds are caught. Any other exception reaches the caller.
  try {
    return body();
  } catch (const UsageError& e) {
    print_usage_error(err, e.what(), hint);
    return EXIT_USAGE;
  } catch (const EngineRefusal& e) {
    // The engine's own message, unchanged: it is the one the user must see.
    std::fprintf(err, "%s\n", e.what());
    return EXIT_REFUSED;
  } catch (const DeskError& e) {
    std::fprintf(err, "vardelin-desk : %s\n", e.what());
    return EXIT_REFUSED;
  }
}

const char* const ONE_ENGINE =
    "Un autre vardelin-desk utilise déjà cet espace privé : un seul moteur par espace privé. "
    "Tant que « ui » ou « agent serve » tourne, les autres commandes lui sont transmises ; "
    "arrêtez-le avant d’en lancer un autre.";

const char* const OTHER_MODEL =
    "Cette commande est transmise au vardelin-desk qui sert cet espace privé, avec son moteur "
    "et son modèle local : retirez --engine, --gazetteer et --detector-error, ou donnez les "
    "siens.";

// Whether the command serves the private root for as long as it runs, with its own engine.
bool serves(const std::vector<std::string>& words) {
  // Expects `words` to be non-empty. These commands would start a second engine on the same
  // private root.
  return words[0] == "ui" || words[0] == "shell" ||
         (words[0] == "agent" && words.size() > 1 && words[1] == "serve");
}

// A command that starts no engine and reads the user's own home and folder: it runs here even
// while the private root is held.
bool runs_alone(const std::vector<std::string>& words) {
  // Expects `words` to be non-empty. The words after "agent" decide.
  return words[0] == "agent" && agent_runs_alone({words.begin() + 1, words.end()});
}

// The same file, however each process names it.
bool same_file(const fs::path& a, const fs::path& b) {
  // Symlinks and "." or ".." are resolved before comparing. If either path fails to resolve, the
  // two count as different, so the client is refused rather than served with another engine.
  std::error_code a_error;
  std::error_code b_error;
  const fs::path a_real = fs::weakly_canonical(a, a_error);
  const fs::path b_real = fs::weakly_canonical(b, b_error);
  return !a_error && !b_error && a_real == b_real;
}

// Whether the client's engine and model options, where given, are those of the serving desk.
bool same_engine_and_model(const Desk& desk, const ChannelRequest& request,
                           const Console& console) {
  const Settings& own = desk.settings();
  // The client's paths are resolved from the client's own folder by console.path. An option the
  // client left out accepts whatever the serving desk uses. A gazetteer passes only if the server
  // has one and it is the same file, and --detector-error passes only if the server has it too.
  if (request.engine && !same_file(console.path(*request.engine), absolute_path(desk.engine()))) {
    return false;
  }
  if (request.gazetteer && !(own.gazetteer && same_file(console.path(*request.gazetteer),
                                                        absolute_path(*own.gazetteer)))) {
    return false;
  }
  return !request.detector_error || own.detector_error;
}

}  // namespace

// Parses and runs one command (the words after the global options) against a desk made on
// demand, so that --help and usage errors never start an engine. The agent commands have their
// own sub-commands and help; they share the engine session.
int run_command(const std::vector<std::string>& words, const Console& console,
                const std::function<Desk&()>& desk, const Settings& settings) {
  // Expects `words` to be non-empty: the command name, then `rest`.
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  // The agent commands come before the table lookup, since `agent` is not in the table and parses
  // its own sub-commands.
  if (words[0] == "agent") {
    return reporting_errors(console.err, "Voir : vardelin-desk agent --help\n",
                            [&] { return run_agent(rest, console, desk, settings); });
  }
  const Command* command = find_command(words[0]);
  if (command == nullptr) {
    print_usage_error(console.err, "commande inconnue : " + words[0],
                      "Voir : vardelin-desk --help\n");
    return EXIT_USAGE;
  }
  const std::string hint = std::string("Voir : vardelin-desk ") + command->name + " --help\n";
  return reporting_errors(console.err, hint, [&] {
    const Parsed parsed = parse_options(rest, command->options, false);
    if (parsed.help) {
      std::fputs(command_usage(*command).c_str(), console.out);
      return 0;
    }
    // For example, with min_args 1 and max_args 1, zero or two positionals throw UsageError, which
    // reporting_errors prints with the command's hint and turns into EXIT_USAGE.
    if (parsed.positional.size() < command->min_args ||
        parsed.positional.size() > command->max_args) {
      throw UsageError(std::string("arguments attendus : ") + command->synopsis);
    }
    if (command->check) {
      command->check(parsed);
    }
    return command->run(desk(), parsed);
  });
}

int run_forwarded(Desk& desk, const ChannelRequest& request, const Console& console) {
  const auto refuse = [&console](const std::string& message) {
    std::fprintf(console.err, "vardelin-desk : %s\n", message.c_str());
    return EXIT_REFUSED;
  };
  // Refusals are written to the client's own error stream and return EXIT_REFUSED to it.
  if (serves(request.words)) {
    return refuse(ONE_ENGINE);
  }
  if (!same_engine_and_model(desk, request, console)) {
    return refuse(OTHER_MODEL);
  }
  // The rules are read through the client's console, so "-" reads the client's standard input and
  // a relative path starts from the client's folder. Bad JSON and an unreadable file are both
  // refused rather than thrown.
  std::optional<Json> rules;
  if (request.rules) {
    try {
      rules = parse_json(console.read(*request.rules, "le fichier de règles"));
    } catch (const InvalidValue&) {
      return refuse("Le fichier de règles n’est pas un JSON valide : " + *request.rules);
    } catch (const DeskError& e) {
      return refuse(e.what());
    }
  }
  const Desk::Turn turn(desk, console, std::move(rules));
  // The desk passed on is the serving one, so no second engine starts, and the settings used are
  // the serving desk's, not the client's.
  return run_command(
      request.words, console, [&desk]() -> Desk& { return desk; }, desk.settings());
}

std::unique_ptr<CommandChannel> open_command_channel(Desk& desk) {
  // The runner keeps a reference to `desk` and is called on the channel's own thread, so the desk
  // must outlive the channel.
  return std::make_unique<CommandChannel>(
      desk.private_root(), [&desk](const ChannelRequest& request, const Console& console) {
        return run_forwarded(desk, request, console);
      });
}

// Sends the client's options as given, with its folder and output width, so that the serving side
// resolves paths and lays out text as this process would. The private root is not sent: it only
// chooses the channel.
std::optional<int> hand_over(const Settings& settings, const std::vector<std::string>& words) {
  ChannelRequest request;
  request.words = words;
  request.cwd = fs::current_path();
  request.columns = process_console().width();
  request.engine = settings.engine;
  request.gazetteer = settings.gazetteer;
  request.detector_error = settings.detector_error;
  request.rules = settings.rules;
  return forward_command(private_root_of(settings), request);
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
    print_usage_error(stderr, e.what(), "Voir : vardelin-desk --help\n");
    return EXIT_USAGE;
  }
  if (global.help) {
    std::fputs(global_usage().c_str(), stdout);
    return 0;
  }
  if (global.positional.empty()) {
    // With no command, the whole program help is shown as the hint.
    print_usage_error(stderr, "indiquez une commande", global_usage());
    return EXIT_USAGE;
  }
  settings.private_root = global.get("private-root");
  settings.engine = global.get("engine");
  settings.gazetteer = global.get("gazetteer");
  settings.detector_error = global.has("detector-error");
  settings.rules = global.get("rules");

  try {
    // `shell` is handled before forwarding and takes nothing but --help or -h. Any other argument
    // is a usage error.
    if (global.positional[0] == "shell") {
      if (global.positional.size() == 2 &&
          (global.positional[1] == "--help" || global.positional[1] == "-h")) {
        std::fputs(shell_usage().c_str(), stdout);
        return 0;
      }
      if (global.positional.size() != 1) {
        print_usage_error(stderr, "shell ne prend pas d’argument", shell_usage());
        return EXIT_USAGE;
      }
      return run_shell(settings);
    }
    const std::vector<std::string>& words = global.positional;
    // The private root is held, by `ui` or `agent serve` most often: that one carries it out.
    if (!serves(words) && !runs_alone(words) && root_lock_held(private_root_of(settings))) {
      if (const std::optional<int> status = hand_over(settings, words)) {
        return *status;
      }
    }
    std::unique_ptr<Desk> desk;
    return run_command(
        words, process_console(),
        [&]() -> Desk& {
          try {
            desk = std::make_unique<Desk>(settings);
          } catch (const RootBusy&) {
            if (serves(words)) {
              throw DeskError(ONE_ENGINE);
            }
            throw;
          }
          return *desk;
        },
        settings);
  } catch (const DeskError& e) {
    // Catches what is thrown outside reporting_errors, such as a failed hand_over or the lazy
    // desk's construction.
    std::fprintf(stderr, "vardelin-desk : %s\n", e.what());
    return EXIT_REFUSED;
  }
}

}  // namespace vardelin::desk
