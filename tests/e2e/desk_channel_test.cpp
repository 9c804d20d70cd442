#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_client/local_client.h"
#include "common/c_handle.h"
#include "desk/channel.h"
#include "desk/command_table.h"
#include "desk/errors.h"
#include "e2e/desk_fixture.h"
#include "storage/fd.h"

namespace vardelin::desk {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

// A pipe whose ends the test owns.
struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read = UniqueFd(ends[0]);
    write = UniqueFd(ends[1]);
  }
  // Everything written until every write end is closed.
  std::string drain() {
    write.reset();
    std::string bytes;
    char block[4096];
    ssize_t n = 0;
    while ((n = ::read(read.get(), block, sizeof(block))) > 0) {
      bytes.append(block, static_cast<size_t>(n));
    }
    return bytes;
  }
  UniqueFd read;
  UniqueFd write;
};

// Connects to the channel at `path` and sends `bytes` with `fds` attached, as a client would.
UniqueFd send_request(const fs::path& path, const std::string& bytes, const std::vector<int>& fds) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
            0);
  iovec io{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  if (!fds.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
  }
  EXPECT_EQ(::sendmsg(socket.get(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  return socket;
}

// What the channel answers until it closes the connection.
std::string reply_of(const UniqueFd& socket) {
  std::string bytes;
  char block[256];
  ssize_t n = 0;
  while ((n = ::read(socket.get(), block, sizeof(block))) > 0) {
    bytes.append(block, static_cast<size_t>(n));
  }
  return bytes;
}

Json request_json(const std::vector<std::string>& words) {
  ChannelRequest request;
  request.words = words;
  request.cwd = "/tmp/client";
  request.columns = 77;
  request.rules = "rules.json";
  return request.to_json();
}

std::string line_of(const Json& request) {
  return write_json(request, JsonLayout::wire) + "\n";
}

// The channel over a stand-in for the commands, which records what reached it.
class ChannelTest : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    fs::create_directory(private_root());
    fs::permissions(private_root(), fs::perms::owner_all);
  }

  fs::path private_root() const { return root() / "prive"; }
  fs::path socket_path() const { return private_root() / CHANNEL_NAME; }

  std::unique_ptr<CommandChannel> open() {
    return std::make_unique<CommandChannel>(
        private_root(), [this](const ChannelRequest& request, const Console& console) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_received.push_back(request);
          return on_command ? on_command(request, console) : 0;
        });
  }

  // Sends a well-formed request for `words` with three fresh pipes; returns the reply and what
  // the command wrote on the client's output and error.
  struct Exchange {
    std::string reply;
    std::string out;
    std::string err;
  };
  Exchange exchange(const std::vector<std::string>& words, const std::string& input = "") {
    Pipe in;
    Pipe out;
    Pipe err;
    EXPECT_EQ(::write(in.write.get(), input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    in.write.reset();
    const UniqueFd socket = send_request(socket_path(), line_of(request_json(words)),
                                         {in.read.get(), out.write.get(), err.write.get()});
    Exchange result;
    result.reply = reply_of(socket);
    result.out = out.drain();
    result.err = err.drain();
    return result;
  }

  std::vector<ChannelRequest> commands() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }

  std::function<int(const ChannelRequest&, const Console&)> on_command;

 private:
  std::mutex m_mutex;
  std::vector<ChannelRequest> m_received;
};

TEST_F(ChannelTest, CarriesOutACommandOnTheClientsStreamsAndFolderAndAnswersItsStatus) {
  on_command = [](const ChannelRequest&, const Console& console) {
    std::fprintf(console.out, "sortie : %s\n", console.read("-", "l’entrée").c_str());
    std::fprintf(console.err, "%s %s %zu\n", console.path("Dossier/a.txt").c_str(),
                 console.path("/absolu").c_str(), console.width());
    return 3;
  };
  const auto channel = open();
  EXPECT_EQ(testing::mode_of(socket_path()) & 0777, 0600u);

  const Exchange done = exchange({"state", "Dossier"}, "bonjour");
  EXPECT_EQ(done.reply, "{\"status\":3}\n");
  EXPECT_EQ(done.out, "sortie : bonjour\n");
  EXPECT_EQ(done.err, "/tmp/client/Dossier/a.txt /absolu 77\n");
  const auto received = commands();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].words, (std::vector<std::string>{"state", "Dossier"}));
  EXPECT_EQ(received[0].rules, std::optional<std::string>("rules.json"));
}

TEST_F(ChannelTest, AMalformedRequestIsClosedWithoutEffectAndTheChannelGoesOn) {
  const auto channel = open();
  Json empty_words = request_json({"state"});
  empty_words["words"] = Json::array();
  Json word_not_text = request_json({"state"});
  word_not_text["words"] = Json::array({1});
  Json relative_folder = request_json({"state"});
  relative_folder["cwd"] = "client";
  Json rules_not_text = request_json({"state"});
  rules_not_text["rules"] = 5;
  const std::string good = line_of(request_json({"state"}));
  struct Case {
    const char* name;
    std::string bytes;
    size_t fds;
  };
  const std::vector<Case> cases = {
      {"not JSON", "state Dossier\n", 3},
      {"no words", line_of(empty_words), 3},
      {"a word that is no text", line_of(word_not_text), 3},
      {"a relative folder", line_of(relative_folder), 3},
      {"rules that are no path", line_of(rules_not_text), 3},
      {"two lines", good + good, 3},
      {"no streams", good, 0},
      {"two streams", good, 2},
      {"too long", std::string(MAX_CHANNEL_REQUEST + 10, 'a'), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe streams;
    const std::vector<int> all = {streams.read.get(), streams.write.get(), streams.write.get()};
    const UniqueFd socket =
        send_request(socket_path(), c.bytes, std::vector<int>(all.begin(), all.begin() + c.fds));
    EXPECT_EQ(reply_of(socket), "");
    EXPECT_EQ(streams.drain(), "");
  }
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(exchange({"state"}).reply, "{\"status\":0}\n");
}

TEST_F(ChannelTest, AStaleSocketIsReplacedAndAnythingElseInItsPlaceIsLeft) {
  {
    // What a killed server leaves: a socket file that nobody listens on.
    const UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }
  {
    const auto channel = open();
    EXPECT_EQ(exchange({"state"}).reply, "{\"status\":0}\n");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));

  write("prive/.vardelin-desk.sock", "à garder");
  EXPECT_THROW(open(), DeskError);
  EXPECT_EQ(testing::read_file(socket_path()), "à garder");
}

TEST_F(ChannelTest, AClientThatLeavesIsReadAndWrittenNoMoreAndTheNextOneIsServed) {
  std::promise<void> started;
  std::atomic<bool> read_stopped{false};
  on_command = [&](const ChannelRequest& request, const Console& console) {
    if (request.words[0] != "long") {
      return 0;
    }
    std::fputs("avant\n", console.out);
    std::fflush(console.out);
    started.set_value();
    // The client's input stays open, as a terminal does, with nothing typed.
    try {
      console.read("-", "l’entrée");
    } catch (const DeskError&) {
      read_stopped = console.gone();
    }
    std::fputs("après\n", console.out);
    std::fflush(console.out);
    return 0;
  };
  const auto channel = open();
  Pipe in;
  Pipe out;
  Pipe err;
  {
    const UniqueFd socket = send_request(socket_path(), line_of(request_json({"long"})),
                                         {in.read.get(), out.write.get(), err.write.get()});
    started.get_future().wait();
  }
  EXPECT_EQ(exchange({"next"}).reply, "{\"status\":0}\n");
  EXPECT_TRUE(read_stopped);
  EXPECT_EQ(out.drain(), "avant\n");
}

// The real program: commands run while a server holds the private root.
class DeskChannelTest : public testing::DeskTest {
 protected:
  void SetUp() override {
    DeskTest::SetUp();
    gazetteer = source_dir() / "examples" / "gazetteer.json";
    fs::copy(source_dir() / "examples" / "dossier-berthier", root() / "Dossier",
             fs::copy_options::recursive);
    fs::create_directory(root() / "ici");
  }

  // Runs vardelin-desk in the folder `ici`, beside the dossier.
  RunResult here(const std::vector<std::string>& args, const std::string& input = "") const {
    std::vector<std::string> all = {"-c",
                                    "cd \"$0\" && exec \"$@\"",
                                    (root() / "ici").string(),
                                    testing::built_program("vardelin-desk"),
                                    "--private-root",
                                    "../prive",
                                    "--gazetteer",
                                    gazetteer.string()};
    all.insert(all.end(), args.begin(), args.end());
    return testing::run_program("/bin/sh", all, input);
  }

  std::unique_ptr<testing::ChildProcess> serve() const {
    auto process = std::make_unique<testing::ChildProcess>(
        testing::built_program("vardelin-desk"),
        std::vector<std::string>{"--private-root", private_root().string(), "--gazetteer",
                                 gazetteer.string(), "agent", "serve", "--connection",
                                 (root() / "connection.json").string()});
    EXPECT_TRUE(process->read_line());
    return process;
  }

  // A desk on this test's private root, as `ui` or `agent serve` runs it, with a folder "Autre"
  // beside the dossier.
  Settings in_process(bool detector_error = false) {
    fs::create_directory(root() / "Autre");
    write("Autre/note.txt", "Rien à masquer.\n");
    Settings settings;
    settings.private_root = private_root().string();
    settings.engine = testing::built_program("vardelin-engine");
    settings.detector_error = detector_error;
    return settings;
  }

  // Carries out a command typed in the folder `ici` on `desk`, as the channel hands it over;
  // returns its status and what it wrote.
  std::pair<int, std::string> forward(Desk& desk, std::vector<std::string> words) const {
    ChannelRequest request;
    request.words = std::move(words);
    request.cwd = root() / "ici";
    const CHandle<FILE, std::fclose> out(std::tmpfile());
    Console console;
    console.out = out.get();
    console.err = out.get();
    console.cwd = request.cwd;
    const int status = run_forwarded(desk, request, console);
    std::fflush(out.get());
    return {status, testing::read_file("/proc/self/fd/" + std::to_string(::fileno(out.get())))};
  }

  static void stop(testing::ChildProcess& process) {
    ASSERT_EQ(::kill(process.pid(), SIGINT), 0);
    while (process.read_line()) {
    }
    EXPECT_EQ(process.wait(), 0) << process.error_output();
  }
};

TEST_F(DeskChannelTest, CommandsRunWhileServeRunsAreCarriedOutByItAsIfLocal) {
  const std::string id = parse_json(ok({"agent", "connect", (root() / "Dossier").string(),
                                        (root() / "Copies").string(), "--json"})
                                        .out)["id"];
  auto server = serve();
  // Relative paths start from the folder of the one who typed them, not the server's.
  EXPECT_EQ(here({"prepare", "../Dossier"}).status, 0);
  const RunResult approved = here({"approve", "../Dossier", "piece-0001"});
  EXPECT_EQ(approved.status, 0) << approved.err;
  EXPECT_NE(approved.out.find("Validée : piece-0001"), std::string::npos) << approved.out;

  const std::vector<std::vector<std::string>> commands = {
      {"state", "../Dossier"},
      {"preview", "../Dossier", "piece-0002", "--diff"},
      {"labels", "../Dossier"},
      {"approve", "../Dossier", "piece-9999"},
      {"export", "../Dossier", "../Export"},
      {"restore", "-"},
      {"state"},
      {"state", "--help"},
      {"agent", "list"},
      {"agent", "call", "vardelin_search", "dossier_id=" + id, "query=@-"},
  };
  std::vector<RunResult> carried;
  for (const auto& command : commands) {
    carried.push_back(here(command, "devis"));
  }
  // The server's own endpoint goes on answering between the commands.
  EXPECT_EQ(LocalClient(root() / "connection.json")
                .call("vardelin_status", Json::object())
                .value("status", ""),
            "ready");
  stop(*server);
  EXPECT_FALSE(fs::exists(private_root() / CHANNEL_NAME));

  // The same commands once the server has gone, each with an engine of its own.
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i][0] + " " + (commands[i].size() > 1 ? commands[i][1] : ""));
    const RunResult local = here(commands[i], "devis");
    EXPECT_EQ(carried[i].status, local.status);
    EXPECT_EQ(carried[i].out, local.out);
    EXPECT_EQ(carried[i].err, local.err);
  }
  EXPECT_NE(carried[0].out.find("piece-0001  courriers/mise-en-demeure.txt              validée"),
            std::string::npos)
      << carried[0].out;
  EXPECT_EQ(carried[3].status, 1);
  EXPECT_EQ(carried[4].err, testing::EXPORT_BLOCKED + "\n");
  EXPECT_EQ(carried[6].status, 2);
  EXPECT_NE(carried[9].out.find("devis"), std::string::npos) << carried[9].out;
  EXPECT_FALSE(fs::exists(root() / "Export"));
}

TEST_F(DeskChannelTest, TheReviewDeskCarriesOutCommandsAndOnlyAHeldRootWithoutChannelRefuses) {
  testing::ChildProcess ui(testing::built_program("vardelin-desk"),
                           {"--private-root", private_root().string(), "--gazetteer",
                            gazetteer.string(), "ui", "--no-browser"});
  ASSERT_TRUE(ui.read_line());
  const RunResult prepared = here({"prepare", "../Dossier"});
  EXPECT_EQ(prepared.status, 0) << prepared.err;
  EXPECT_NE(prepared.out.find("À relire : 6"), std::string::npos) << prepared.out;
  // Rules named from the client's folder are those of that command's opening.
  write("Autre/a.txt", "Le projet Aurore avance.\n");
  write("ici/regles.json",
        R"({"entities": [{"kind": "CONFIDENTIEL", "values": ["projet Aurore"]}]})");
  const RunResult ruled = here({"--rules", "regles.json", "prepare", "../Autre"});
  EXPECT_EQ(ruled.status, 0) << ruled.err;
  EXPECT_NE(
      here({"preview", "../Autre", "a.txt", "--diff"}).out.find("+Le [CONFIDENTIEL_1] avance."),
      std::string::npos);
  write("ici/casse.json", "{");
  const RunResult broken = here({"--rules", "casse.json", "state", "../Autre"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err,
            "vardelin-desk : Le fichier de règles n’est pas un JSON valide : casse.json\n");
  // A shell hands over each line; a second server among them is refused.
  const RunResult shell = here({"shell"}, "state ../Dossier\nagent serve\n");
  EXPECT_EQ(shell.status, 1);
  EXPECT_NE(shell.out.find("À relire : 6"), std::string::npos) << shell.out;
  EXPECT_NE(shell.err.find("un seul moteur par espace privé"), std::string::npos) << shell.err;
  // Options that would choose another model are not quietly dropped.
  const RunResult other = here({"--detector-error", "state", "../Dossier"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("retirez --engine, --gazetteer et --detector-error"), std::string::npos)
      << other.err;
  ASSERT_EQ(::kill(ui.pid(), SIGINT), 0);
  while (ui.read_line()) {
  }
  EXPECT_EQ(ui.wait(), 0) << ui.error_output();

  // A root held by a command that serves nothing (here, the test) still refuses.
  const UniqueFd lock(::open((private_root() / ".vardelin-desk.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  const RunResult busy = here({"state", "../Dossier"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err,
            "vardelin-desk : Un autre vardelin-desk utilise déjà cet espace privé (par exemple "
            "« agent serve »). Arrêtez-le avant de lancer cette commande.\n");
}

// A forwarded command runs on the server's own engine session, which holds one open folder: the
// folder that the server had open is open again afterwards.
TEST_F(DeskChannelTest, TheServersOpenFolderIsOpenAgainAfterACommandOnAnother) {
  Desk desk(in_process());
  desk.open((root() / "Dossier").string());
  const auto [status, output] = forward(desk, {"state", "../Autre"});
  EXPECT_EQ(status, 0);
  EXPECT_NE(output.find("Dossier non traité"), std::string::npos) << output;
  EXPECT_EQ(desk.call("state", Json::object())["source"], (root() / "Dossier").string());
}

// A preparation that failed blocks export until one succeeds. The engine forgets it when the
// folder is opened again, which the desk does on its own after a command on another folder and
// at a switch of the model: the desk's page must still refuse, since the copies may lack what
// the failed run was to mask (here, a term just added).
TEST_F(DeskChannelTest, AFailedPreparationStillBlocksExportAfterTheDeskOpensItsFolderAgain) {
  Desk desk(in_process(true));  // the model fails whenever it is asked
  desk.use_model(false);
  desk.open((root() / "Dossier").string());
  desk.call("prepare", Json::object());
  desk.use_model(true);
  desk.open((root() / "Dossier").string());
  Json term = Json::object();
  term["value"] = "Berthier";
  EXPECT_THROW(desk.call("add_term", term), EngineRefusal);

  const std::string failed = "Le traitement a échoué. Relancez la détection avant d’exporter.";
  const auto export_refusal = [&](const char* name) {
    Json params = Json::object();
    params["output"] = (root() / name).string();
    try {
      desk.call("export", params);
    } catch (const EngineRefusal& e) {
      return std::string(e.what());
    }
    return std::string("exported");
  };
  EXPECT_EQ(export_refusal("export-1"), failed);

  EXPECT_EQ(forward(desk, {"state", "../Autre"}).first, 0);
  EXPECT_EQ(export_refusal("export-2"), failed);

  desk.use_model(false);
  desk.open((root() / "Dossier").string());
  EXPECT_EQ(export_refusal("export-3"), failed);
  desk.call("prepare", Json::object());
  EXPECT_NE(export_refusal("export-4"), failed);
}

}  // namespace
}  // namespace vardelin::desk
