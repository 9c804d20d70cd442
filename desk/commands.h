#pragma once

// The commands of `vardelin-desk`: each one opens an engine session, runs the requests of one
// step of the desktop road and shows their results; `shell` runs many in one session.
//
//   return vardelin::desk::run_desk({"--gazetteer", "g.json", "prepare", "Dossier"}, self_dir);

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vardelin::desk {

// Exit statuses: a refusal (the engine's or the stand-in's own), a command line not understood.
inline constexpr int EXIT_REFUSED = 1;
inline constexpr int EXIT_USAGE = 2;

// Runs one command line (without the program name); `program_dir` is where the default
// engine lives. Returns the exit status.
int run_desk(const std::vector<std::string>& args, const std::filesystem::path& program_dir);

// Splits a line of the shell into words: blanks separate, '...' is literal, "..." and a
// backslash escape as in a POSIX shell. Throws UsageError for an unclosed quotation.
std::vector<std::string> split_words(std::string_view line);

}  // namespace vardelin::desk
