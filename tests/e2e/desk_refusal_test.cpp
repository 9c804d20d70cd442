#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/desk_fixture.h"

namespace vardelin::testing {
namespace {

namespace fs = std::filesystem;

// Every refusal of the engine reaches the user as the engine's own message, alone on
// standard error, with a non-zero exit status.
TEST_F(DeskTest, EngineRefusalsAreShownAsTheEngineWrites) {
  write("D/lettre.txt", "Cher Jean Dupont,\n");
  write("Fresh/a.txt", "Rien.\n");
  gazetteer = write("g.json", R"([{"kind": "VARDELIN", "value": "Jean Dupont"}])");
  const std::string d = (root() / "D").string();
  ok({"prepare", d});
  fs::create_directory(root() / "exists");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"missing folder",
       {"state", (root() / "absent").string()},
       "Choisissez un dossier présent sur cet ordinateur."},
      {"preview before preparing",
       {"preview", (root() / "Fresh").string(), "a.txt"},
       "Lancez d’abord le traitement du dossier."},
      {"a piece named twice",
       {"approve", d, "piece-0001", "lettre.txt"},
       "La pièce piece-0001 figure deux fois dans la liste : indiquez chaque pièce une seule "
       "fois."},
      {"term of a model kind",
       {"add-term", d, "Jean", "--kind", "EMAIL"},
       "Sélectionnez un passage de 1 à 2 000 caractères à caviarder."},
      {"blank term",
       {"add-term", d, "   "},
       "Sélectionnez un passage de 1 à 2 000 caractères à caviarder."},
      {"unknown alias", {"rename", d, "VARDELIN_7", "Paul"}, "Alias inconnu dans ce dossier."},
      {"name without a letter",
       {"rename", d, "VARDELIN_1", "007"},
       "Le nom choisi doit contenir au moins une lettre."},
      {"merge into itself",
       {"merge", d, "VARDELIN_1", "[VARDELIN_1]"},
       "Ces deux alias sont déjà identiques."},
      {"export before approval", {"export", d, (root() / "out").string()}, EXPORT_BLOCKED},
      {"export over a folder",
       {"export", d, (root() / "exists").string()},
       "La destination doit être un nouveau dossier."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = desk(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message + "\n");
  }
  EXPECT_FALSE(fs::exists(root() / "out"));
}

TEST_F(DeskTest, EveryCommandHasItsHelpAndNeedsNoEngineForIt) {
  const std::string desk_path = built_program("vardelin-desk");
  // A missing engine proves that help and usage errors start none.
  const std::vector<std::string> no_engine = {"--engine", (root() / "absent").string()};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), no_engine.begin(), no_engine.end());
    return run_program(desk_path, args);
  };
  for (const char* command : {"prepare", "state", "preview", "approve", "add-term", "rename",
                              "merge", "labels", "clear-archived", "export", "restore", "shell"}) {
    SCOPED_TRACE(command);
    const RunResult r = run({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(std::string("Usage : vardelin-desk [OPTIONS] ") + command))
        << r.out;
  }
  const RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--gazetteer FICHIER"), std::string::npos);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const Case usage_errors[] = {
      {"no command", {}, "indiquez une commande"},
      {"unknown command", {"publish", "D"}, "commande inconnue : publish"},
      {"missing argument", {"preview", "D"}, "arguments attendus : preview DOSSIER PIÈCE"},
      {"extra argument", {"state", "D", "E"}, "arguments attendus : state DOSSIER"},
      {"unknown option", {"state", "D", "--verbose"}, "option inconnue ou ambiguë : --verbose"},
      {"option without its value",
       {"add-term", "D", "x", "--kind"},
       "valeur manquante pour --kind"},
      {"pieces and --all", {"approve", "D", "piece-0001", "--all"}, "indiquez les pièces"},
      {"neither pieces nor --all", {"approve", "D"}, "indiquez les pièces"},
      {"width not a number", {"preview", "D", "a.txt", "--width", "large"}, "--width attend"},
  };
  for (const auto& c : usage_errors) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("vardelin-desk : " + c.error), std::string::npos) << r.err;
  }

  const RunResult missing = run({"state", root().string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Moteur Vardelin introuvable"), std::string::npos) << missing.err;
}

TEST_F(DeskTest, DefaultPrivateRootIsUnderTheUsersDataFolder) {
  write("D/a.txt", "Bonjour Jean Dupont.\n");
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME", (root() / "data").string(), root() / "data" / "vardelin" / "private"},
      {"relative XDG_DATA_HOME is ignored", std::string("relative/data"),
       root() / "home" / ".local" / "share" / "vardelin" / "private"},
      {"HOME", std::nullopt, root() / "home" / ".local" / "share" / "vardelin" / "private"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "data");
    fs::remove_all(root() / "home");
    fs::create_directory(root() / "home");
    ::setenv("HOME", (root() / "home").c_str(), 1);
    if (c.xdg) {
      ::setenv("XDG_DATA_HOME", c.xdg->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    const RunResult r =
        run_program(built_program("vardelin-desk"), {"prepare", (root() / "D").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(c.expected), 0700u);
    EXPECT_EQ(mode_of(c.expected.parent_path()), 0700u);
    // The prepared workspace lives there: one folder named by 24 hex digits.
    size_t workspaces = 0;
    for (const auto& entry : fs::directory_iterator(c.expected)) {
      workspaces += entry.path().filename().string().size() == 24 ? 1 : 0;
    }
    EXPECT_EQ(workspaces, 1u);
  }
  ::unsetenv("XDG_DATA_HOME");
}

TEST_F(DeskTest, RulesGivenAtOpeningArePreparedWith) {
  write("D/a.txt", "Le projet Aurore avance.\n");
  const fs::path rules = write(
      "rules.json", R"({"entities": [{"kind": "CONFIDENTIEL", "values": ["projet Aurore"]}]})");
  const RunResult r = run_program(built_program("vardelin-desk"),
                                  {"--private-root", private_root().string(), "--rules",
                                   rules.string(), "prepare", (root() / "D").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // A later preparation without them keeps the rules stored with the dossier.
  ok({"prepare", (root() / "D").string()});
  const RunResult preview = ok({"preview", (root() / "D").string(), "a.txt", "--diff"});
  EXPECT_NE(preview.out.find("+Le [CONFIDENTIEL_1] avance."), std::string::npos) << preview.out;
}

// A file system of a few hundred kilobytes, mounted for the test when it may mount one.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& at) : m_at(at) {
    fs::create_directories(at);
    m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=512k,mode=0700") == 0;
  }
  ~SmallFileSystem() {
    if (m_mounted) {
      ::umount2(m_at.c_str(), MNT_DETACH);
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return m_mounted; }
  // Takes whatever room is left.
  void fill() const {
    const int fd = ::open((m_at / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }

 private:
  fs::path m_at;
  bool m_mounted = false;
};

TEST_F(DeskTest, AFullDiskSaysSoAndChangesNothing) {
  const SmallFileSystem small(root() / "small");
  if (!small.mounted()) {
    GTEST_SKIP() << "no file system can be mounted here (needs root)";
  }
  const fs::path private_root = root() / "small" / "prive";
  const fs::path library = root() / "small" / "agent-library";
  gazetteer = write("g.json", R"([{"kind": "VARDELIN", "value": "Jean Dupont"}])");
  const auto run = [&](std::vector<std::string> args, const std::string& input = "") {
    const std::vector<std::string> head = {"--private-root", private_root.string(), "--gazetteer",
                                           gazetteer.string()};
    args.insert(args.begin(), head.begin(), head.end());
    return run_program(built_program("vardelin-desk"), args, input);
  };
  write("Dossier/lettre.txt", "Bonjour Jean Dupont.\n");
  // Its copy alone is larger than the whole file system.
  write("Grand/long.txt", std::string(1 << 20, 'a'));
  fs::create_directories(root() / "Autre");
  const RunResult connected = run(
      {"agent", "connect", (root() / "Dossier").string(), (root() / "Copies").string(), "--json"});
  ASSERT_EQ(connected.status, 0) << connected.err;
  const std::string id = parse_json(connected.out)["id"];
  const RunResult opened =
      run({"agent", "call", "vardelin_open_dossier", "dossier_id=" + id, "--json"});
  ASSERT_EQ(opened.status, 0) << opened.err;
  const std::string marker = parse_json(opened.out)["return_marker"];
  const std::string registry = read_file(library / "registry.json");

  struct Case {
    const char* name;
    bool fill_first;
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"first preparation", false, {"prepare", (root() / "Grand").string()}, ""},
      {"connection",
       true,
       {"agent", "connect", (root() / "Autre").string(), (root() / "Copies").string()},
       ""},
      {"saved result",
       true,
       {"agent", "call", "vardelin_save_result", "dossier_id=" + id, "text=@-"},
       marker + "\nMerci [VARDELIN_1]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fill_first) {
      small.fill();
    }
    const RunResult r = run(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Le disque ou le dossier est plein : rien n’a été enregistré. Libérez de la place "
              "puis réessayez.\n");
  }
  // Nothing of the failed writes: no workspace for the large folder, the registry as it was,
  // no saved result.
  size_t workspaces = 0;
  for (const auto& entry : fs::directory_iterator(private_root)) {
    workspaces += entry.is_directory() && !entry.path().filename().string().starts_with("agent-");
  }
  EXPECT_EQ(workspaces, 0u);
  EXPECT_EQ(read_file(library / "registry.json"), registry);
  EXPECT_TRUE(!fs::exists(library / "results") || fs::is_empty(library / "results"));
}

}  // namespace
}  // namespace vardelin::testing
