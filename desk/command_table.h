#pragma once

// The table of the stand-in's commands, filled by command group (review; export and
// restoration), and the parts of running one that the shell shares.
//
//   const Command* c = find_command("prepare");
//   int status = run_command(words, [&]() -> Desk& { return desk; }, settings);

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "desk/desk.h"
#include "desk/options.h"

namespace vardelin::desk {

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

// The review commands: prepare, state, preview, approve, and the changes of terms and labels.
std::vector<Command> review_commands();

// The commands that leave the review: export, and the restoration of an assistant's result.
std::vector<Command> export_commands();

// The review desk in the browser.
Command ui_command();

// Every command in the order of the help text; the shell comes apart.
const std::vector<Command>& commands();

// The command of that name, or null.
const Command* find_command(const std::string& name);

// The help text of the program, and of one command.
std::string global_usage();
std::string command_usage(const Command& c);

// Fills a paragraph into lines of at most `width` columns, breaking at spaces.
std::string fill(std::string text, size_t width);

// Prints "vardelin-desk : <what>" and the hint on standard error.
void print_usage_error(const std::string& what, const std::string& usage_hint);

// Parses and runs one command (the words after the global options) against a desk made on
// demand, so that --help and usage errors never start an engine. Returns the exit status.
int run_command(const std::vector<std::string>& words, const std::function<Desk&()>& desk,
                const Settings& settings);

// The help text of the shell, and the shell itself: one desk for every line read.
std::string shell_usage();
int run_shell(const Settings& settings);

}  // namespace vardelin::desk
