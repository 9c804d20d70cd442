#pragma once

// The table of the stand-in's commands, filled by command group (review; export and
// restoration), and the parts of running one that the shell shares.
//
//   const Command* c = find_command("prepare");
//   int status = run_command(words, desk.console(), [&]() -> Desk& { return desk; }, settings);

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/channel.h"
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

// Prints "vardelin-desk : <what>" and the hint on `err`.
void print_usage_error(FILE* err, const std::string& what, const std::string& usage_hint);

// Parses and runs one command (the words after the global options) for `console` against a desk
// made on demand, so that --help and usage errors never start an engine. Returns the exit
// status.
int run_command(const std::vector<std::string>& words, const Console& console,
                const std::function<Desk&()>& desk, const Settings& settings);

// Carries out a command that another vardelin-desk handed over, on this desk and its engine.
int run_forwarded(Desk& desk, const ChannelRequest& request, const Console& console);

// Hands one command to the vardelin-desk that holds the private root of `settings`, with this
// process's streams, and returns its exit status; nothing when none answers. Throws DeskError.
std::optional<int> hand_over(const Settings& settings, const std::vector<std::string>& words);

// The channel through which the other commands on the private root of `desk` are carried out by
// it, for as long as it lives (the desk outlives it).
std::unique_ptr<CommandChannel> open_command_channel(Desk& desk);

// The help text of the shell, and the shell itself: one desk for every line read.
std::string shell_usage();
int run_shell(const Settings& settings);

}  // namespace vardelin::desk
