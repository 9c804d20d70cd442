/*
 * End-to-end tests of the vardelin-engine gateway's line protocol, with the engine run as a child
 * process over pipes: one JSON request per input line, one response or event per output line. The
 * cases cover malformed and oversized lines, byte-exact echoing of ids and member order, the
 * restart under GLIBC_TUNABLES, and the inference exchange in automatic mode. In that exchange the
 * engine writes an inference event and reads the model's reply from the same input. Other cases
 * cover exit on a closed output, the private-root lock, and an engine whose parent application is
 * killed.
 */
#include "gateway/gateway.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "testing/engine_process.h"
#include "testing/temp_dir.h"

namespace vardelin {
namespace {

// The single message for lines that cannot be read as a well-formed request.
const std::string GENERIC(GENERIC_ERROR);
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

  // The shape of every error answer: the request's id, or null when none could be read, plus the
  // message.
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
  // The id is echoed whenever the line parsed as an object that holds one. A method that is not a
  // string counts as unknown. Params on a method that takes none are ignored, so state then fails
  // only because no folder is open.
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
  // One engine serves every case in order, which shows that a bad line does not end the loop.
  auto engine = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.send(c.line);
    const auto line = engine.read_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(parse_json(*line), error_response(c.id, c.message));
  }
  engine.close_input();
  // Closing input ends the engine with status 0.
  EXPECT_EQ(engine.wait(), 0);
}

TEST_F(GatewayTest, ResponsesAreOneLineWithUnescapedUtf8AndMemberOrder) {
  auto engine = start();
  engine.send(std::string("{\"id\": {\"b\": 1, \"a\": 2}, \"method\": \"state\"}"));
  const auto line = engine.read_line();
  ASSERT_TRUE(line);
  // The answer must be a single line. The id object keeps b before a, as written. The separators
  // are ': ' and ', ', and the apostrophe is written as UTF-8 instead of an escape.
  EXPECT_EQ(*line, "{\"id\": {\"b\": 1, \"a\": 2}, \"error\": \"Choisissez d’abord un dossier.\"}");
}

TEST_F(GatewayTest, NumericIdsComeBackAsTheyWereWritten) {
  struct Case {
    const char* name;
    std::string request;
    std::string id;
  };
  // Each id either exceeds a double or a 64-bit integer, or has a spelling that parsing and
  // reprinting would lose, so only its raw text can give it back. That text is taken from the last
  // top-level id member. An id nested in params and a brace inside a string must not be taken for
  // the top-level one.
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
    // The echoed id sits in the engine's fixed layout, with exactly these spaces.
    EXPECT_EQ(*line, "{\"id\": " + c.id + ", \"error\": \"" + NO_FOLDER + "\"}");
  }
}

TEST_F(GatewayTest, ALineOverTheBoundIsAnsweredWithoutBeingParsed) {
  // The longest request served: a 10 MiB text with every byte escaped, and room for the rest.
  constexpr size_t BOUND = 6 * 10485760 + 1048576;
  auto engine = start();
  const std::string head = "{\"id\": 1, \"method\": \"state\", \"pad\": \"";
  // Without its newline this line is exactly BOUND bytes long: head, BOUND − head − 2 letters,
  // then the closing quote and brace. It is served normally.
  engine.send(head + std::string(BOUND - head.size() - 2, 'a') + "\"}");
  EXPECT_EQ(parse_json(*engine.read_line()), error_response(1, NO_FOLDER));
  // One byte more is refused unread, so even its id is not echoed.
  engine.send(head + std::string(BOUND - head.size() - 1, 'a') + "\"}");
  EXPECT_EQ(parse_json(*engine.read_line()), error_response(nullptr, GENERIC));
  // The loop goes on after the oversized line.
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
  // /proc/<pid>/environ holds NUL-separated entries; turning the NULs into newlines lets find
  // match a single setting.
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
      // The child inherits the environment as it is when it starts, so the variable is set just
      // before the start and cleared again right after.
      ASSERT_EQ(::setenv("GLIBC_TUNABLES", preset, 1), 0);
    } else {
      ASSERT_EQ(::unsetenv("GLIBC_TUNABLES"), 0);
    }
    // Separate private roots keep the work of the two runs apart.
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
    // Read while the engine is still running. A restarted engine carries glibc.malloc.hugetlb=1 in
    // its environment; the preset run keeps only the value it was given.
    const bool restarted =
        environment_of(engine.pid()).find("glibc.malloc.hugetlb=1") != std::string::npos;
    EXPECT_EQ(restarted, preset == nullptr);
    engine.close_input();
    EXPECT_EQ(engine.wait(), 0);
    answers.push_back(answered);
  }
  // Both runs must give identical answers to all three requests.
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
    // In automatic mode, prepare does not answer yet. It first writes an inference event with the
    // file's text, then waits for the reply on its input.
    engine.send(Json{{"id", 2}, {"method", "prepare"}});
    // The event is written straight from the text: byte for byte the wire layout of its value.
    EXPECT_EQ(engine.read_line(),
              write_json(Json{{"event", "inference"}, {"text", "Bonjour Jean Dupont."}},
                         JsonLayout::wire));
  }
};

TEST_F(InferenceTest, BadRepliesFailTheDetection) {
  // Each reply is unusable for a different reason: not JSON, invalid UTF-8, not an object, no
  // method, another method, no entities, an error member beside entities, or a new request instead
  // of a reply.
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
    // Each case gets a fresh engine, because a failed detection leaves the preparation failed.
    auto engine = start(true);
    start_preparation(engine);
    engine.send(reply);
    EXPECT_EQ(engine.read_json(), error_response(2, DETECTION_FAILED));
    // The engine goes on serving after a failed detection.
    engine.send(Json{{"id", 4}, {"method", "export"}, {"params", {{"output", "/x"}}}});
    EXPECT_EQ(engine.read_json(),
              error_response(4, "Le traitement a échoué. Relancez la détection avant d’exporter."));
  }
}

TEST_F(InferenceTest, EndOfInputDuringDetectionAnswersThenEnds) {
  auto engine = start(true);
  start_preparation(engine);
  // Closing input while the engine waits for a reply fails prepare under its id, and the engine
  // then exits with 0.
  engine.close_input();
  EXPECT_EQ(engine.read_json(), error_response(2, DETECTION_FAILED));
  EXPECT_EQ(engine.wait(), 0);
}

TEST_F(InferenceTest, GoodRepliesAreUsedAndExtraMembersIgnored) {
  auto engine = start(true);
  start_preparation(engine);
  // Members other than method and entities are ignored, and the same entity list answers both the
  // pre-pass and the main pass.
  const std::string reply =
      "{\"method\": \"inference_result\", \"extra\": 1, \"entities\": [{\"kind\": \"VARDELIN\", "
      "\"value\": \"Jean Dupont\"}]}";
  engine.send(reply);  // pre-pass
  EXPECT_EQ(engine.read_json()["event"], "inference");
  engine.send(reply);  // main pass
  const Json progress = engine.read_json();
  EXPECT_EQ(progress["event"], "progress");
  // In the preview, the detected name is replaced by the first numbered marker of its kind.
  EXPECT_EQ(progress["payload"]["preview"]["text"], "Bonjour [VARDELIN_1].");
  const Json response = engine.read_json();
  // The detections of each file are counted per kind.
  EXPECT_EQ(response["result"]["files"][0]["detections"], (Json{{"VARDELIN", 1}}));
}

TEST_F(GatewayTest, EngineEndsWhenItsOutputIsClosed) {
  auto engine = start();
  // With its output closed the engine cannot answer, and it must exit with status 1 instead of
  // going on reading.
  engine.close_output();
  engine.send(Json{{"id", 1}, {"method", "state"}});
  EXPECT_EQ(engine.wait(), 1);
}

const std::string ENGINE_BUSY =
    "Un autre moteur Vardelin utilise déjà cet espace privé. Fermez l’application qui l’a lancé "
    "avant d’en démarrer un autre.";

TEST_F(GatewayTest, ASecondEngineOnThePrivateRootIsRefusedBeforeItReadsAnything) {
  auto first = start();
  // An answered agent_state shows that the first engine is up on the private root.
  first.send(Json{{"id", 1}, {"method", "agent_state"}});
  ASSERT_TRUE(first.read_json().contains("result"));
  // A registry that the second engine would refuse for itself: the lock comes first.
  write("agent-library/registry.json", "[");
  const std::string request = "{\"id\": 1, \"method\": \"agent_state\"}\n";
  // Although it is given a request, the second engine must exit 1 with nothing on its output and
  // the busy message, not a registry error.
  const auto second =
      testing::run_program(testing::built_program("vardelin-engine"),
                           {"--private-root", (root() / "private").string()}, request);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "vardelin-engine : démarrage impossible : " + ENGINE_BUSY + "\n");

  first.close_input();
  EXPECT_EQ(first.wait(), 0);
  // With a valid registry and the first engine gone, a third engine starts and lists no dossiers.
  write("agent-library/registry.json", "{}");
  const auto third =
      testing::run_program(testing::built_program("vardelin-engine"),
                           {"--private-root", (root() / "private").string()}, request);
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.out, "{\"id\": 1, \"result\": {\"dossiers\": []}}\n");
}

// The engine started by a process that stands for the application, with its standard input
// held open by the test: only the application's end can end it.
class OrphanTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    // Orphans come to this process, which can then see them end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  // end_all runs before the subreaper flag is cleared, so every process started here is reaped
  // first.
  void TearDown() override {
    end_all();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    GatewayTest::TearDown();
  }

  // Kills and reaps whatever is still running, engine first, then closes the test's pipe ends. -1
  // marks what is already gone, so a second call does nothing.
  void end_all() {
    for (pid_t* pid : {&m_engine, &m_application}) {
      if (*pid > 0) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
        *pid = -1;
      }
    }
    for (int* fd : {&m_in, &m_out}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }

  // Forks an application process, which forks the engine on the in and out pipes, reports the
  // engine's pid over the report pipe, then pauses forever, so only a kill can end it. All the
  // pipes are close-on-exec, so after execv the engine keeps only what dup2 placed on its standard
  // input and output.
  void start_under_application(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    int report[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const std::string program = testing::built_program("vardelin-engine");
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    // argv points into words, which must stay alive across the fork, and execv needs the trailing
    // null.
    std::vector<char*> argv;
    for (auto& w : words) {
      argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    m_application = ::fork();
    ASSERT_GE(m_application, 0);
    if (m_application == 0) {
      const pid_t engine = ::fork();
      if (engine == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      (void)!::write(report[1], &engine, sizeof engine);
      for (;;) {
        ::pause();
      }
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(report[1]);
    // The test holds the write end of the engine's input until end_all, so end of input cannot be
    // what ends the engine.
    m_in = in[1];
    m_out = out[0];
    // Blocks until the application has forked the engine and written its pid.
    ASSERT_EQ(::read(report[0], &m_engine, sizeof m_engine), static_cast<ssize_t>(sizeof m_engine));
    ::close(report[0]);
  }

  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    ASSERT_EQ(::write(m_in, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The next line of the engine's output (at most 60 seconds).
  std::string read_line() {
    std::string line;
    char c = 0;
    pollfd p{m_out, POLLIN, 0};
    // Reads one byte at a time so nothing after the newline is consumed. A timeout, an error or
    // the end of output returns the line read so far.
    while (::poll(&p, 1, 60000) == 1 && ::read(m_out, &c, 1) == 1 && c != '\n') {
      line += c;
    }
    return line;
  }

  // Kills the application; true when its engine has ended within `limit` of it.
  bool engine_ends_with_application(std::chrono::milliseconds limit) {
    ::kill(m_application, SIGKILL);
    ::waitpid(m_application, nullptr, 0);
    m_application = -1;
    // The engine is not a child of this process. As subreaper, this process adopts it once the
    // application dies, which lets waitpid poll it with WNOHANG.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(m_engine, nullptr, WNOHANG) == m_engine) {
        m_engine = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  pid_t m_application = -1;
  pid_t m_engine = -1;
  int m_in = -1;
  int m_out = -1;
};

TEST_F(OrphanTest, TheEngineEndsWithinASecondOfItsApplicationAndFreesThePrivateRoot) {
  write("dossier/a.txt", "Bonjour Jean Dupont.");
  const std::string private_root = (root() / "private").string();
  struct Case {
    const char* name;
    bool automatic;
    std::vector<std::string> requests;
    std::string last_line;  // what the engine wrote last before the application went
  };
  const std::string open = write_json(
      Json{{"id", 1}, {"method", "open"}, {"params", {{"source", (root() / "dossier").string()}}}},
      JsonLayout::wire);
  // The application is lost at two moments: idle after an answer, and inside prepare while the
  // engine waits for the model's reply to its inference event.
  const std::vector<Case> cases = {
      {"between requests", false, {"{\"id\": 1, \"method\": \"agent_state\"}"}, "{\"id\": 1"},
      {"waiting for the model's answer",
       true,
       {open, "{\"id\": 2, \"method\": \"prepare\"}"},
       "{\"event\": \"inference\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--private-root", private_root};
    if (c.automatic) {
      args.push_back("--automatic");
    }
    start_under_application(args);
    std::string line;
    for (const auto& request : c.requests) {
      send(request);
      line = read_line();
    }
    // last_line checks only the start of the last line read.
    ASSERT_TRUE(line.starts_with(c.last_line)) << line;
    EXPECT_TRUE(engine_ends_with_application(std::chrono::milliseconds(1000)));
    // Closes the pipes and resets the stored pids and descriptors before the next case.
    end_all();

    // Its lock went with it: a new engine serves the private root.
    const auto next = testing::run_program(testing::built_program("vardelin-engine"),
                                           {"--private-root", private_root},
                                           "{\"id\": 1, \"method\": \"agent_state\"}\n");
    // Status 0 shows that the ended engine's lock on the private root was released.
    EXPECT_EQ(next.status, 0) << next.err;
  }
}

}  // namespace
}  // namespace vardelin
