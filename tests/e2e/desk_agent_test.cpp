// The agent commands of vardelin-desk, through the real engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/desk_fixture.h"

namespace vardelin::testing {
namespace {

class DeskAgentTest : public DeskTest {
 protected:
  std::string connect() {
    const RunResult r = ok({"agent", "connect", (root() / "Dossier").string(),
                            (root() / "Copies").string(), "--json"});
    return parse_json(r.out)["id"].get<std::string>();
  }
};

TEST_F(DeskAgentTest, ConnectCallAToolAndDisconnect) {
  write("Dossier/lettre.txt", "Bonjour Jean Dupont.\nÀ bientôt, Jean Dupont.\n");
  write("Dossier/latin1.txt", "caf\xE9");
  write("gazetteer.json", "[{\"kind\": \"VARDELIN\", \"value\": \"Jean Dupont\"}]");
  const std::string id = connect();
  EXPECT_EQ(
      ok({"agent", "connect", (root() / "Dossier").string(), (root() / "Copies").string()}).out,
      "Dossier connecté : " + id + "\n");
  const RunResult listed = ok({"agent", "list"});
  EXPECT_NE(listed.out.find(id + "  autorisé  " + (root() / "Dossier").string()), std::string::npos)
      << listed.out;

  // Without the model the engine's own message is shown as it is.
  const RunResult no_model = desk({"agent", "call", "vardelin_open_dossier", "dossier_id=" + id});
  EXPECT_EQ(no_model.status, 1);
  EXPECT_EQ(no_model.err, "Modèle local indisponible. Ouvrez Vardelin.\n");

  gazetteer = root() / "gazetteer.json";
  const RunResult opened = ok({"agent", "call", "vardelin_open_dossier", "dossier_id=" + id});
  EXPECT_NE(opened.out.find("Publication : " + (root() / "Copies" / id).string() + "/"),
            std::string::npos)
      << opened.out;
  EXPECT_NE(opened.out.find("piece-0002  piece-0002.txt"), std::string::npos) << opened.out;
  EXPECT_NE(opened.out.find("piece-0001  exclue : texte_non_utf8_ou_binaire"), std::string::npos)
      << opened.out;

  const RunResult piece =
      ok({"agent", "call", "vardelin_read_piece", "dossier_id=" + id, "file_id=piece-0002"});
  EXPECT_EQ(piece.out, "Bonjour [VARDELIN_1].\nÀ bientôt, [VARDELIN_1].\n");
  const RunResult found =
      ok({"agent", "call", "vardelin_search", "dossier_id=" + id, "query=BIENTÔT"});
  EXPECT_EQ(found.out, "piece-0002:2: À bientôt, [VARDELIN_1].\n");
  const RunResult as_json =
      ok({"agent", "call", "vardelin_search", "dossier_id=" + id, "query=bonjour", "--json"});
  const Json result = parse_json(as_json.out);
  EXPECT_EQ(result["matches"],
            Json::array(
                {Json{{"file_id", "piece-0002"}, {"line", 1}, {"text", "Bonjour [VARDELIN_1]."}}}));
  EXPECT_FALSE(result["truncated"]);

  // A result read from standard input, restored privately: only the receipt is shown.
  const std::string marker = result["return_marker"];
  const RunResult saved =
      ok({"agent", "call", "vardelin_save_result", "dossier_id=" + id, "text=@-"},
         marker + "\nMerci [VARDELIN_1].");
  EXPECT_TRUE(saved.out.starts_with("Résultat enregistré en privé. Reçu : ")) << saved.out;
  EXPECT_EQ(saved.out.find("Jean"), std::string::npos);

  EXPECT_EQ(ok({"agent", "disconnect", id}).out, "Dossier déconnecté : " + id + "\n");
  EXPECT_EQ(desk({"agent", "disconnect", id}).err,
            "Dossier non autorisé. Connectez-le depuis Vardelin.\n");
  EXPECT_NE(ok({"agent", "list"}).out.find(id + "  déconnecté"), std::string::npos);
}

TEST_F(DeskAgentTest, HelpAndUsageErrorsStartNoEngine) {
  const std::vector<std::string> no_engine = {"--engine", (root() / "absent").string()};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), no_engine.begin(), no_engine.end());
    return run_program(built_program("vardelin-desk"), args);
  };
  const RunResult help = run({"agent", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage : vardelin-desk [OPTIONS] agent")) << help.out;
  for (const char* sub : {"connect", "disconnect", "list", "call", "serve"}) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("vardelin-desk : " + c.error), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vardelin::testing
