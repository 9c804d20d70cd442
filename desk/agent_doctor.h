#pragma once

// `vardelin-desk agent doctor [BUNDLE]`: checks, one line each, what an agent needs to reach
// Vardelin and to stay guarded: the connection descriptor, the endpoint and its token, a live
// decision of the hook guard for each adapter, the bundles' launcher, and what Codex and Claude
// Code recorded about Vardelin's plugin. Never shows the token or a document's value.
//
//   DoctorPlaces places{.connection = c, .engine = e, .codex_home = h, .home = home};
//   return print_doctor(stdout, run_doctor(places), false);  // 0 when every check passes

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vardelin::desk {

struct DoctorPlaces {
  std::filesystem::path connection;
  // This desk's engine, whose hook guard and version are the reference.
  std::filesystem::path engine;
  std::optional<std::filesystem::path> bundle;
  std::filesystem::path codex_home;
  std::filesystem::path home;
  // The folder whose trust by Claude Code is checked (where a session would be opened).
  std::filesystem::path folder;
};

struct DoctorCheck {
  // skipped: nothing to check (a host not installed, no bundle named); not a failure.
  enum class Verdict { pass, fail, skipped };
  Verdict verdict;
  std::string name;
  // What was found, and for a failure what to do.
  std::string text;
};

std::vector<DoctorCheck> run_doctor(const DoctorPlaces& places);

// Prints the table on standard output, or with `json` one line: a list of objects with "name",
// "verdict" ("pass", "fail" or "skipped") and "text". Returns 0 when no check failed, 1
// otherwise.
int print_doctor(std::FILE* out, const std::vector<DoctorCheck>& checks, bool json);

}  // namespace vardelin::desk
