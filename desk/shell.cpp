// The shell: many commands read from standard input, served by one engine.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/agent_commands.h"
#include "desk/command_table.h"
#include "desk/commands.h"
#include "desk/errors.h"
#include "desk/root_lock.h"
#include "desk/text_layout.h"

namespace vardelin::desk {

std::string shell_usage() {
  return "Usage : vardelin-desk [OPTIONS] shell\n\n" +
         fill(
             "Lit des commandes sur l’entrée standard, une par ligne, sans le nom du programme "
             "(par exemple « prepare Dossier »), et les sert toutes avec un seul moteur, comme "
             "l’application de bureau : un dossier reste ouvert d’une commande à l’autre. Les "
             "guillemets regroupent les mots ; # commence un commentaire ; « help » et « exit » "
             "sont disponibles. Le statut de sortie est celui de la dernière commande. Tant que « "
             "ui » "
             "ou « agent serve » tourne sur le même espace privé, chaque ligne lui est transmise.",
             78);
}

namespace {

// One line carried out by the vardelin-desk that serves the private root.
int handed_over(const Settings& settings, const std::vector<std::string>& words) {
  try {
    if (const std::optional<int> status = hand_over(settings, words)) {
      return *status;
    }
    std::fprintf(stderr, "vardelin-desk : %s\n", ROOT_BUSY);
  } catch (const DeskError& e) {
    std::fprintf(stderr, "vardelin-desk : %s\n", e.what());
  }
  return EXIT_REFUSED;
}

}  // namespace

int run_shell(const Settings& settings) {
  // While `ui` or `agent serve` holds the private root, each line is carried out by it.
  std::unique_ptr<Desk> desk;
  if (!root_lock_held(private_root_of(settings))) {
    desk = std::make_unique<Desk>(settings);
  }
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
      print_usage_error(stderr, e.what(), "");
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
    std::fflush(stdout);
    status = desk ? run_command(
                        words, process_console(), [&desk]() -> Desk& { return *desk; }, settings)
                  : handed_over(settings, words);
    std::fflush(stdout);
  }
  if (interactive) {
    std::fputc('\n', stdout);
  }
  return status;
}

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

}  // namespace vardelin::desk
