/*
 * Runs the built engine as a child process and talks to it one JSON line at a time over its
 * standard input and output. The tests check the answers to malformed or unknown requests, how
 * request ids are echoed, the bound on line length, the restart made for a heap setting, the
 * handling of inference replies, and the exit when output closes. GatewayTest gives each engine a
 * private root under the test's temporary folder. InferenceTest engines get --automatic and a
 * one-file folder; the test itself answers each inference event the engine writes, sending a reply
 * line to the engine's input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "testing/engine_process.h"
#include "testing/temp_dir.h"

namespace vardelin {
namespace {

// The expected messages are the engine's French texts and are compared exactly, including the
// typographic apostrophe.
const std::string GENERIC =
    "Impossible de traiter cette demande. Vérifiez le dossier et les termes saisis.";
const std::string DETECTION_FAILED = "La détection locale a échoué. Réessayez le traitement.";
const std::string NO_FOLDER = "Choisissez d’abord un dossier.";

class GatewayTest : public testing::TempDir {
 protected:
  testing::ChildProcess start(bool automatic = false) {
    std::vector<std::string> args = {"--private-root", (root() / "private").string()};
    if (automatic) {
      args.push_back("--automatic");
    }
    return testing::ChildProcess(testing::built_program("vardelin-engine"), args);
  }

  // The response is built member by member so that the id, whether null, string, number or array,
  // is compared as the JSON value the engine echoes.
  static Json error_response(const Json& id, const std::string& message) {
    Json r = Json::object();
    r["id"] = id;
    r["error"] = message;
    return r;
  }
};

TEST_F(GatewayTest, MalformedLinesGetOneErrorEachAndTheLoopGoesOn) {
  struct Case {
    const char* name;
    std::string line;
    Json id;
    std::string message;
  };
  // Each line gets exactly one answer, and the engine keeps reading. An id is echoed only when the
  // line parsed as an object holding one; otherwise it is null. A missing method gets the generic
  // message, and an unknown or non-string method gets its own message. "params" on a method
  // without parameters is ignored, so that case reaches the no-folder answer. A trailing carriage
  // return is accepted.
  const Case cases[] = {
      {"empty line", "", nullptr, GENERIC},
      {"spaces", "   ", nullptr, GENERIC},
      {"array", "[1, 2]", nullptr, GENERIC},
      {"number", "42", nullptr, GENERIC},
      {"invalid UTF-8", "{\"id\": 1, \"method\": \"st\xff\"}", nullptr, GENERIC},
      {"no id", "{\"method\": \"state\"}", nullptr, GENERIC},
      {"no method", "{\"id\": 7}", 7, GENERIC},
      {"unknown method", "{\"id\": \"x\", \"method\": \"fly\"}", "x", "Opération inconnue."},
      {"method not a string", "{\"id\": 3, \"method\": 3}", 3, "Opération inconnue."},
      {"agent method without its parameters", "{\"id\": 4, \"method\": \"agent_bundle\"}", 4,
       GENERIC},
      {"params not an object", "{\"id\": 5, \"method\": \"prepare\", \"params\": []}", 5, GENERIC},
      {"params ignored without parameters", "{\"id\": 6, \"method\": \"state\", \"params\": 1}", 6,
       NO_FOLDER},
      {"missing required parameter", "{\"id\": [1], \"method\": \"open\"}", Json::array({1}),
       GENERIC},
      {"wrong parameter type", "{\"id\": 8, \"method\": \"open\", \"params\": {\"source\": 1}}", 8,
       GENERIC},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), nullptr, GENERIC},
      {"ten MiB line",
       "{\"id\": 9, \"method\": \"x\", \"pad\": \"" + std::string(10485760, 'a') + "\"}", 9,
       "Opération inconnue."},
      {"carriage return", "{\"id\": 10, \"method\": \"state\"}\r", 10, NO_FOLDER},
  };
  auto engine = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.send(c.line);
    const auto line = engine.read_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(parse_json(*line), error_response(c.id, c.message));
  }
  // Closing input ends the request loop normally: the exit status is 0 even after all these
  // errors.
  engine.close_input();
  EXPECT_EQ(engine.wait(), 0);
}

TEST_F(GatewayTest, ResponsesAreOneLineWithUnescapedUtf8AndMemberOrder) {
  auto engine = start();
  engine.send(std::string("{\"id\": {\"b\": 1, \"a\": 2}, \"method\": \"state\"}"));
  const auto line = engine.read_line();
  ASSERT_TRUE(line);
  // The exact bytes are compared: the id keeps its member order b then a, the apostrophe is
  // written as raw UTF-8, not escaped, and the response fits on one line.
  EXPECT_EQ(*line, "{\"id\": {\"b\": 1, \"a\": 2}, \"error\": \"Choisissez d’abord un dossier.\"}");
}

TEST_F(GatewayTest, NumericIdsComeBackAsTheyWereWritten) {
  struct Case {
    const char* name;
    std::string request;
    std::string id;
  };
  // Ids are echoed from their text in the request, so numbers beyond 64 bits, exponents, negative
  // zero and trailing zeros come back unchanged. An "id" nested in params is not taken, and of
  // duplicate keys the last one counts.
  const Case cases[] = {
      {"two to the 64th", R"({"id": 18446744073709551616, "method": "state"})",
       "18446744073709551616"},
      {"39 digits", R"({"id": 123456789012345678901234567890123456789, "method": "state"})",
       "123456789012345678901234567890123456789"},
      {"exponent", R"({"id": 1e2, "method": "state"})", "1e2"},
      {"negative zero", R"({"method": "state", "id": -0})", "-0"},
      {"trailing zero", R"({"id":1.50,"method":"state"})", "1.50"},
      {"escaped key, after a nested member",
       R"({"params": {"id": 5, "x": [1, "}"]}, "id": 7.0, "method": "state"})", "7.0"},
      {"duplicate key, the last wins", R"({"id": 1, "id": 2.00, "method": "state"})", "2.00"},
  };
  auto engine = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.send(c.request);
    const auto line = engine.read_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "{\"id\": " + c.id + ", \"error\": \"" + NO_FOLDER + "\"}");
  }
}

TEST_F(GatewayTest, ALineOverTheBoundIsAnsweredWithoutBeingParsed) {
  // The longest request served: a 10 MiB text with every byte escaped, and room for the rest.
  constexpr size_t BOUND = 6 * 10485760 + 1048576;
  auto engine = start();
  const std::string head = "{\"id\": 1, \"method\": \"state\", \"pad\": \"";
  // The head, the padding and the two closing characters add up to exactly BOUND, which is still
  // parsed. The next line is one byte longer and is answered with a null id and the generic
  // message. The ordinary request after it shows the engine reading on from the following newline.
  engine.send(head + std::string(BOUND - head.size() - 2, 'a') + "\"}");
  EXPECT_EQ(parse_json(*engine.read_line()), error_response(1, NO_FOLDER));
  engine.send(head + std::string(BOUND - head.size() - 1, 'a') + "\"}");
  EXPECT_EQ(parse_json(*engine.read_line()), error_response(nullptr, GENERIC));
  engine.send(std::string("{\"id\": 2, \"method\": \"state\"}"));
  EXPECT_EQ(parse_json(*engine.read_line()), error_response(2, NO_FOLDER));
  // The last line over the bound, cut by the end of input, is answered too.
  engine.write(std::string(BOUND + 10, '['));
  engine.close_input();
  EXPECT_EQ(parse_json(*engine.read_line()), error_response(nullptr, GENERIC));
  EXPECT_EQ(engine.wait(), 0);
}

// The environment a running process was started with (its /proc entry), one setting per line.
std::string environment_of(pid_t pid) {
  // The kernel separates the variables with NUL bytes.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(bytes.begin(), bytes.end(), '\0', '\n');
  return bytes;
}

TEST_F(GatewayTest, TheRestartForHugePagesChangesNoAnswer) {
  write("dossier/a.txt", "Écrire à jean.dupont@exemple.fr ou au 06 12 34 56 78.");
  std::vector<std::string> answers;
  // Without GLIBC_TUNABLES the gateway starts itself again with the heap setting (glibc keeps in
  // the variable what it applied); with it set, it runs as it was started.
  for (const char* preset : {static_cast<const char*>(nullptr), "glibc.malloc.tcache_count=7"}) {
    SCOPED_TRACE(preset ? preset : "restarted");
    if (preset) {
      ASSERT_EQ(::setenv("GLIBC_TUNABLES", preset, 1), 0);
    } else {
      ASSERT_EQ(::unsetenv("GLIBC_TUNABLES"), 0);
    }
    // A separate private root for each run keeps the two runs from sharing state, so their answers
    // can be compared.
    const std::filesystem::path private_root = root() / (preset ? "preset" : "restarted");
    testing::ChildProcess engine(testing::built_program("vardelin-engine"),
                                 {"--private-root", private_root.string()});
    ::unsetenv("GLIBC_TUNABLES");
    std::string answered;
    for (const Json& request :
         {Json{{"id", 1},
               {"method", "open"},
               {"params", {{"source", (root() / "dossier").string()}}}},
          Json{{"id", 2}, {"method", "prepare"}}, Json{{"id", 3}, {"method", "state"}}}) {
      engine.send(request);
      // The canonical layout makes the answers of the two runs comparable as plain text.
      answered += write_json(engine.read_json(), JsonLayout::canonical) + "\n";
    }
    // Only the engine that restarted itself carries the hugetlb setting in its environment; the
    // preset run keeps the tunable it was given.
    const bool restarted =
        environment_of(engine.pid()).find("glibc.malloc.hugetlb=1") != std::string::npos;
    EXPECT_EQ(restarted, preset == nullptr);
    engine.close_input();
    EXPECT_EQ(engine.wait(), 0);
    answers.push_back(answered);
  }
  EXPECT_EQ(answers[0], answers[1]);
}

class InferenceTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    write("dossier/a.txt", "Bonjour Jean Dupont.");
  }

  // Opens the folder and starts a preparation; returns once the first inference event came.
  void start_preparation(testing::ChildProcess& engine) {
    Json open = {
        {"id", 1}, {"method", "open"}, {"params", {{"source", (root() / "dossier").string()}}}};
    engine.send(open);
    EXPECT_TRUE(engine.read_json().contains("result"));
    engine.send(Json{{"id", 2}, {"method", "prepare"}});
    // The event is written straight from the text: byte for byte the wire layout of its value.
    EXPECT_EQ(engine.read_line(),
              write_json(Json{{"event", "inference"}, {"text", "Bonjour Jean Dupont."}},
                         JsonLayout::wire));
  }
};

TEST_F(InferenceTest, BadRepliesFailTheDetection) {
  // Each reply is wrong in one way: not JSON, invalid UTF-8, not an object, no method, another
  // method, no entities, an extra error member, or a request in place of a reply.
  const std::string cases[] = {
      "not json",
      "\xff",
      "[]",
      "{\"entities\": []}",
      "{\"method\": \"other\", \"entities\": []}",
      "{\"method\": \"inference_result\"}",
      "{\"method\": \"inference_result\", \"entities\": [], \"error\": \"x\"}",
      "{\"id\": 3, \"method\": \"state\"}",
  };
  for (const auto& reply : cases) {
    SCOPED_TRACE(reply);
    auto engine = start(true);
    start_preparation(engine);
    engine.send(reply);
    // The failure answers the pending prepare request, which has id 2.
    EXPECT_EQ(engine.read_json(), error_response(2, DETECTION_FAILED));
    // The engine goes on serving after a failed detection.
    engine.send(Json{{"id", 4}, {"method", "export"}, {"params", {{"output", "/x"}}}});
    // Export is then refused because the last preparation failed.
    EXPECT_EQ(engine.read_json(),
              error_response(4, "Le traitement a échoué. Relancez la détection avant d’exporter."));
  }
}

TEST_F(InferenceTest, EndOfInputDuringDetectionAnswersThenEnds) {
  auto engine = start(true);
  start_preparation(engine);
  engine.close_input();
  // Even with input closed mid-detection, the pending request is answered before the engine exits
  // with status 0.
  EXPECT_EQ(engine.read_json(), error_response(2, DETECTION_FAILED));
  EXPECT_EQ(engine.wait(), 0);
}

TEST_F(InferenceTest, GoodRepliesAreUsedAndExtraMembersIgnored) {
  auto engine = start(true);
  start_preparation(engine);
  const std::string reply =
      "{\"method\": \"inference_result\", \"extra\": 1, \"entities\": [{\"kind\": \"VARDELIN\", "
      "\"value\": \"Jean Dupont\"}]}";
  engine.send(reply);  // pre-pass
  EXPECT_EQ(engine.read_json()["event"], "inference");
  engine.send(reply);  // main pass
  const Json progress = engine.read_json();
  EXPECT_EQ(progress["event"], "progress");
  // The detected value is replaced by its kind and a counter.
  EXPECT_EQ(progress["payload"]["preview"]["text"], "Bonjour [VARDELIN_1].");
  const Json response = engine.read_json();
  // The detections of the file count one entity of that kind.
  EXPECT_EQ(response["result"]["files"][0]["detections"], (Json{{"VARDELIN", 1}}));
}

TEST_F(GatewayTest, EngineEndsWhenItsOutputIsClosed) {
  auto engine = start();
  // With its output closed, the engine cannot write its answer and exits with status 1 instead of
  // 0.
  engine.close_output();
  engine.send(Json{{"id", 1}, {"method", "state"}});
  EXPECT_EQ(engine.wait(), 1);
}

}  // namespace
}  // namespace vardelin
