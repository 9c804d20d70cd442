// The agent commands of vardelin-desk, through the real engine.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/desk_fixture.h"
#include "storage/files.h"

namespace vardelin::testing {
namespace {

namespace fs = std::filesystem;

// Fixture for the agent commands, adding a helper that connects the test's Dossier folder.
class DeskAgentTest : public DeskTest {
 protected:
  // Connects root/Dossier as source with root/Copies as the place for published copies, and
  // returns the id read from the JSON answer; later calls and disconnects name the dossier by this
  // id.
  std::string connect() {
    const RunResult r = ok({"agent", "connect", (root() / "Dossier").string(),
                            (root() / "Copies").string(), "--json"});
    return parse_json(r.out)["id"].get<std::string>();
  }
};

// Walks one dossier through its whole agent life: connect, list, calls without and then with a
// model, saving a result, then disconnecting twice.
TEST_F(DeskAgentTest, ConnectCallAToolAndDisconnect) {
  write("Dossier/lettre.txt", "Bonjour Jean Dupont.\nÀ bientôt, Jean Dupont.\n");
  // A lone 0xE9 byte is not valid UTF-8, so this file is listed as excluded rather than published.
  write("Dossier/latin1.txt", "caf\xE9");
  write("gazetteer.json", "[{\"kind\": \"VARDELIN\", \"value\": \"Jean Dupont\"}]");
  const std::string id = connect();
  // Connecting the same source and copies again gives back the same id, this time in the text
  // form.
  EXPECT_EQ(
      ok({"agent", "connect", (root() / "Dossier").string(), (root() / "Copies").string()}).out,
      "Dossier connecté : " + id + "\n");
  // A list line holds the id, the state and the source, separated by two spaces.
  const RunResult listed = ok({"agent", "list"});
  EXPECT_NE(listed.out.find(id + "  autorisé  " + (root() / "Dossier").string()), std::string::npos)
      << listed.out;

  // Without the model the engine's own message is shown as it is.
  const RunResult no_model = desk({"agent", "call", "vardelin_open_dossier", "dossier_id=" + id});
  EXPECT_EQ(no_model.status, 1);
  EXPECT_EQ(no_model.err, "Modèle local indisponible. Ouvrez Vardelin.\n");

  // From here on, desk runs get this gazetteer, which names Jean Dupont as a VARDELIN entity, so
  // the model is available.
  gazetteer = root() / "gazetteer.json";
  const RunResult opened = ok({"agent", "call", "vardelin_open_dossier", "dossier_id=" + id});
  EXPECT_NE(opened.out.find("Publication : " + (root() / "Copies" / id).string() + "/"),
            std::string::npos)
      << opened.out;
  // latin1.txt got piece-0001 and lettre.txt got piece-0002; the published copy is named after its
  // id.
  EXPECT_NE(opened.out.find("piece-0002  piece-0002.txt"), std::string::npos) << opened.out;
  EXPECT_NE(opened.out.find("piece-0001  exclue : texte_non_utf8_ou_binaire"), std::string::npos)
      << opened.out;

  const RunResult piece =
      ok({"agent", "call", "vardelin_read_piece", "dossier_id=" + id, "file_id=piece-0002"});
  // Both occurrences of the same name map to one placeholder, VARDELIN_1.
  EXPECT_EQ(piece.out, "Bonjour [VARDELIN_1].\nÀ bientôt, [VARDELIN_1].\n");
  const RunResult found =
      ok({"agent", "call", "vardelin_search", "dossier_id=" + id, "query=BIENTÔT"});
  // The capitalised query BIENTÔT matches "bientôt", so the search ignores case, accented letters
  // included; each hit reads file_id:line: text.
  EXPECT_EQ(found.out, "piece-0002:2: À bientôt, [VARDELIN_1].\n");
  const RunResult as_json =
      ok({"agent", "call", "vardelin_search", "dossier_id=" + id, "query=bonjour", "--json"});
  // The JSON form carries the matches, the truncated flag and the return_marker that a saved
  // result must begin with.
  const Json result = parse_json(as_json.out);
  EXPECT_EQ(result["matches"],
            Json::array(
                {Json{{"file_id", "piece-0002"}, {"line", 1}, {"text", "Bonjour [VARDELIN_1]."}}}));
  EXPECT_FALSE(result["truncated"]);

  // A result read from standard input, restored privately: only the receipt is shown.
  const std::string marker = result["return_marker"];
  // "text=@-" makes the value come from standard input, which is the second argument here: the
  // marker line, then text that still uses the placeholder.
  const RunResult saved =
      ok({"agent", "call", "vardelin_save_result", "dossier_id=" + id, "text=@-"},
         marker + "\nMerci [VARDELIN_1].");
  EXPECT_TRUE(saved.out.starts_with("Résultat enregistré en privé. Reçu : ")) << saved.out;
  // The restored name must not leak into the receipt printed on output.
  EXPECT_EQ(saved.out.find("Jean"), std::string::npos);

  EXPECT_EQ(ok({"agent", "disconnect", id}).out, "Dossier déconnecté : " + id + "\n");
  // Once disconnected, the id is refused as not authorised.
  EXPECT_EQ(desk({"agent", "disconnect", id}).err,
            "Dossier non autorisé. Connectez-le depuis Vardelin.\n");
  // The dossier stays listed, marked as disconnected.
  EXPECT_NE(ok({"agent", "list"}).out.find(id + "  déconnecté"), std::string::npos);
}

// strace on the search path, or nothing when it is absent or cannot trace here.
std::string usable_strace() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / "strace";
    // Empty PATH entries are skipped; only the first executable strace found is considered, and a
    // failed trial run returns empty instead of searching further folders.
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      // Tracing `true` with its trace discarded checks that strace can actually trace in this
      // environment.
      return run_program(candidate, {"-qq", "-o", "/dev/null", "true"}).status == 0
                 ? candidate.string()
                 : std::string();
    }
  }
  return {};
}

// What a trace shows of one file put in place by a rename.
struct TracedRename {
  // Destination path of the rename.
  std::string target;
  bool flushed_before = false;  // the renamed file
  bool folder_after = false;    // its folder, once renamed
};

// The renames of a trace of fsync, fdatasync and the rename calls, made with -y (paths of
// descriptors) and a string size that keeps paths whole.
std::vector<TracedRename> traced_renames(const std::string& trace) {
  // Events are kept in trace order so that each rename can be compared with the syncs that come
  // before and after it.
  std::vector<std::pair<std::string, std::string>> events;  // call, path (or "from\nto")
  std::stringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    // Under -f each line may start with a process id; stripping leading digits and spaces leaves
    // the call name, and lines with nothing else are skipped.
    const size_t call = line.find_first_not_of("0123456789 ");
    if (call == std::string::npos) {
      continue;
    }
    line.erase(0, call);
    if (line.starts_with("fsync(") || line.starts_with("fdatasync(")) {
      // With -y a descriptor prints as "3</dir/file.tmp>", so "fsync(3</dir/file.tmp>) = 0" yields
      // /dir/file.tmp.
      const size_t open = line.find('<');
      const size_t close = line.find(">)");
      if (open != std::string::npos && close != std::string::npos && close > open) {
        events.emplace_back("sync", line.substr(open + 1, close - open - 1));
      }
    } else if (line.starts_with("rename") && line.ends_with("= 0")) {
      std::vector<std::string> quoted;
      // Collects the first two quoted strings: each step jumps past the closing quote of the
      // current one, so rename("/d/a.tmp", "/d/a") = 0 gives /d/a.tmp and /d/a.
      for (size_t at = line.find('"'); at != std::string::npos && quoted.size() < 2;
           at = line.find('"', line.find('"', at + 1) + 1)) {
        quoted.push_back(line.substr(at + 1, line.find('"', at + 1) - at - 1));
      }
      if (quoted.size() == 2) {
        events.emplace_back("rename", quoted[0] + "\n" + quoted[1]);
      }
    }
  }
  std::vector<TracedRename> renames;
  // Second pass: each rename is checked against the events recorded around it.
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].first != "rename") {
      continue;
    }
    const std::string& both = events[i].second;
    const std::string from = both.substr(0, both.find('\n'));
    TracedRename r;
    r.target = both.substr(both.find('\n') + 1);
    const std::string folder = std::filesystem::path(r.target).parent_path().string();
    // Any earlier sync of the source path counts as the file being flushed before its rename.
    for (size_t j = 0; j < i; ++j) {
      r.flushed_before = r.flushed_before || (events[j] == std::pair{std::string("sync"), from});
    }
    // Only the run of syncs directly after this rename is searched for its folder, so a folder
    // sync that comes after a later rename is not credited to this one.
    for (size_t j = i + 1; j < events.size() && events[j].first == "sync"; ++j) {
      r.folder_after = r.folder_after || events[j].second == folder;
    }
    renames.push_back(std::move(r));
  }
  return renames;
}

// Runs save_result and disconnect under strace and checks that each result file and the registry
// are synced, renamed into place, and then have their folder synced.
TEST_F(DeskAgentTest, TheRegistryAndSavedResultsReachStableStorageBeforeTheyAreAnswered) {
  const std::string strace = usable_strace();
  if (strace.empty()) {
    GTEST_SKIP() << "strace is absent or cannot trace here";
  }
  write("Dossier/lettre.txt", "Bonjour Jean Dupont.\n");
  write("gazetteer.json", "[{\"kind\": \"VARDELIN\", \"value\": \"Jean Dupont\"}]");
  gazetteer = root() / "gazetteer.json";
  const std::string id = connect();
  // The return marker is taken from open_dossier, since save_result needs it at the head of its
  // text.
  const std::string marker =
      parse_json(ok({"agent", "call", "vardelin_open_dossier", "dossier_id=" + id, "--json"})
                     .out)["return_marker"];
  const fs::path trace = root() / "trace.txt";
  // The leak check of the sanitizers cannot run under a tracer.
  const std::vector<std::string> traced = {"-f",
                                           "-qq",
                                           "-y",
                                           "-s",
                                           "4096",
                                           "-e",
                                           "trace=fsync,fdatasync,rename,renameat,renameat2",
                                           "-e",
                                           "signal=none",
                                           "-E",
                                           "ASAN_OPTIONS=detect_leaks=0",
                                           "-o",
                                           trace.string(),
                                           built_program("vardelin-desk"),
                                           "--private-root",
                                           private_root().string(),
                                           "--gazetteer",
                                           gazetteer.string()};
  // Prepends the strace options and the traced program with its private root and gazetteer; -f
  // also traces child processes, and each run's trace file is parsed right after that run.
  const auto run = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), traced.begin(), traced.end());
    const RunResult r = run_program(strace, args, input);
    EXPECT_EQ(r.status, 0) << r.err;
    return traced_renames(read_file(trace));
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string target_prefix;
    std::string target_suffix;
  };
  // The library path is built from the resolved root, so that it can match the paths strace
  // prints.
  const fs::path library = resolve_path(root()) / "agent-library";
  const std::vector<Case> cases = {
      {"result",
       {"agent", "call", "vardelin_save_result", "dossier_id=" + id, "text=@-"},
       marker + "\nMerci [VARDELIN_1].",
       (library / "results").string() + "/",
       ".md"},
      // Last: it disconnects the dossier.
      {"registry", {"agent", "disconnect", id}, "", (library / "registry.json").string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int seen = 0;
    for (const TracedRename& r : run(c.args, c.input)) {
      // For the result case the prefix and suffix pick results/…md; for the registry the prefix is
      // the whole path and the empty suffix matches anything.
      if (r.target.starts_with(c.target_prefix) && r.target.ends_with(c.target_suffix)) {
        ++seen;
        EXPECT_TRUE(r.flushed_before) << r.target;
        EXPECT_TRUE(r.folder_after) << r.target;
      }
    }
    // Each command must put exactly one matching file in place.
    EXPECT_EQ(seen, 1);
  }
}

// Points --engine at a missing path, so any command that started an engine would fail; help and
// usage errors must still come out correctly.
TEST_F(DeskAgentTest, HelpAndUsageErrorsStartNoEngine) {
  const std::vector<std::string> no_engine = {"--engine", (root() / "absent").string()};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), no_engine.begin(), no_engine.end());
    return run_program(built_program("vardelin-desk"), args);
  };
  const RunResult help = run({"agent", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage : vardelin-desk [OPTIONS] agent")) << help.out;
  for (const char* sub : {"connect", "disconnect", "list", "call", "serve", "bundle"}) {
    SCOPED_TRACE(sub);
    const RunResult r = run({"agent", sub, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(std::string("Usage : vardelin-desk [OPTIONS] agent ") + sub))
        << r.out;
  }
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Durations are checked as soon as they are read: a negative value, a value with a unit and
  // 86400001 are all refused.
  const std::vector<Case> cases = {
      {{"agent"}, "indiquez une sous-commande de agent"},
      {{"agent", "publish"}, "sous-commande inconnue : agent publish"},
      {{"agent", "connect", "A"}, "arguments attendus : agent connect SOURCE COPIES"},
      {{"agent", "list", "--verbose"}, "option inconnue : --verbose"},
      {{"agent", "call", "vardelin_search", "query"}, "argument attendu sous la forme NOM=VALEUR"},
      {{"agent", "serve", "--connection"}, "valeur manquante pour --connection"},
      {{"agent", "serve", "--processing-after=-1"}, "durée en millisecondes attendue : -1"},
      {{"agent", "serve", "--processing-after", "3s"}, "durée en millisecondes attendue : 3s"},
      {{"agent", "serve", "--processing-after=86400001"},
       "durée en millisecondes attendue : 86400001"},
      {{"agent", "list", "--processing-after=5"}, "option inconnue : --processing-after=5"},
      {{"agent", "bundle", "D", "--processing-after=5"}, "option inconnue : --processing-after=5"},
      {{"agent", "disconnect", "--connection=c.json", "dossier-0123456789ab"},
       "option inconnue : --connection=c.json"},
      // A value is refused as soon as it is read, before the words are counted.
      {{"agent", "serve", "extra", "--processing-after", "3s"},
       "durée en millisecondes attendue : 3s"},
      // After "--", options are words like any other.
      {{"agent", "list", "--", "--json"}, "arguments attendus : agent list"},
  };
  // Every usage error exits with status 2, and its message starts with "vardelin-desk : ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("vardelin-desk : " + c.error), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vardelin::testing
