#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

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

}  // namespace
}  // namespace vardelin::testing
