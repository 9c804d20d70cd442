#pragma once

// How the stand-in shows the engine's results: the table of pieces, statuses and detections
// in French, and the small text helpers the commands share.
//
//   print_pieces(desk.console().out, desk.call("prepare", Json::object()));

#include <cstdio>
#include <string>

#include "common/json.h"

namespace vardelin::desk {

// The string member `key` of an object, or an empty string.
std::string text_of(const Json& object, const char* key);

// A status as the user reads it ("à relire", "validée"...); an unknown status as it is.
std::string status_label(const std::string& status);

// The count of one status in a session state's counts, or 0.
long long count_of(const Json& state, const char* status);

// Prints the pieces of a session state as a table, with the counts and what to do next.
void print_pieces(FILE* out, const Json& state);

// The file entry named by an id or a relative path; an unknown piece keeps the given text as
// its id, so that the engine's own refusal reaches the user.
Json find_piece(const Json& state, const std::string& piece);

// A label as typed, with or without its brackets.
std::string bare_label(std::string label);

// A word as a POSIX shell reads it back: quoted when it holds anything but plain characters.
std::string shell_quoted(const std::string& word);

// A line for the user on the error stream `err`.
void say(FILE* err, const std::string& line);

}  // namespace vardelin::desk
