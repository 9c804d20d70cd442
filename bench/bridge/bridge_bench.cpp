// What an agent host pays for the bridge: a hook decision as a fresh process (start, descriptor
// read, readiness probe over loopback, answer written), and round trips in a running bridge.
// Each figure is printed beside an empty process measured in the same run.
//
//   bridge_bench ENGINE [RUNS [DESK]]
//
// With DESK (vardelin-desk), a vardelin_status call also goes the whole road: bridge, the
// stand-in's endpoint, and the engine's "agent_call".

#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// A started child with pipes on its standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.push_back(*e);
  }
  for (const auto& e : extra_env) {
    env.push_back(const_cast<char*>(e.c_str()));
  }
  env.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      throw std::runtime_error("write");
    }
    done += static_cast<size_t>(n);
  }
}

// Reads up to the next line feed.
std::string read_line(int fd, std::string& buffer) {
  for (;;) {
    const size_t end = buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      throw std::runtime_error("the child closed its output");
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Wall time of one run: start, the input written and closed, the output read to its end, exit.
double run_once(const std::vector<std::string>& argv, const std::string& input,
                std::string* output) {
  const auto start = Clock::now();
  Child child = spawn(argv);
  write_all(child.in, input);
  ::close(child.in);
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(child.out, chunk, sizeof chunk)) > 0;) {
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (output != nullptr) {
    *output = out;
  }
  return ms;
}

// The shared objects that one run loads, as the dynamic loader reports them: those it needs at
// start and any that it opens later (a name lookup's, say). The loader writes its report to
// `report`.PID.
std::vector<std::string> loaded_libraries(const std::vector<std::string>& argv,
                                          const std::string& input,
                                          const std::filesystem::path& report) {
  Child child = spawn(argv, {"LD_DEBUG=libs", "LD_DEBUG_OUTPUT=" + report.string()});
  write_all(child.in, input);
  ::close(child.in);
  char chunk[4096];
  while (::read(child.out, chunk, sizeof chunk) > 0) {
  }
  ::close(child.out);
  ::waitpid(child.pid, nullptr, 0);
  std::vector<std::string> libraries;
  const std::string file = report.string() + "." + std::to_string(child.pid);
  std::ifstream lines(file);
  constexpr std::string_view INIT = "calling init: ";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(INIT);
    if (at != std::string::npos) {
      libraries.push_back(line.substr(at + INIT.size()));
    }
  }
  std::sort(libraries.begin(), libraries.end());
  libraries.erase(std::unique(libraries.begin(), libraries.end()), libraries.end());
  std::filesystem::remove(file);
  return libraries;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bridge_bench ENGINE [RUNS [DESK]]\n");
    return 2;
  }
  const std::string engine = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string token(64, 'c');

  // The stand-in's endpoint: checks the token and answers the readiness probe.
  httplib::Server server;
  server.Post("/agent", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value("Authorization") != "Bearer " + token) {
      response.status = 401;
      return;
    }
    response.set_content(R"({"result": {"status": "ready"}})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  const auto dir =
      std::filesystem::temp_directory_path() / ("bridge-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string connection = (dir / "connection.json").string();
  std::ofstream(connection) << R"({"url": "http://127.0.0.1:)" << port << R"(/agent", "token": ")"
                            << token << R"("})";

  const std::vector<std::string> empty = {"/bin/true"};
  const std::vector<std::string> help = {engine, "--help"};
  const std::vector<std::string> bridge_help = {engine, "--agent-client", "--help"};
  const std::vector<std::string> hook = {engine,     "--agent-client", "--connection",
                                         connection, "--hook",         "codex"};
  const std::string payload = R"({"tool_name": "mcp__vardelin__vardelin_search"})";

  std::string decision;
  run_once(hook, payload, &decision);
  if (decision.find("\"allow\"") == std::string::npos) {
    std::fprintf(stderr, "the hook did not allow the tool: %s\n", decision.c_str());
    return 1;
  }
  std::vector<double> t_empty;
  std::vector<double> t_help;
  std::vector<double> t_bridge_help;
  std::vector<double> t_hook;
  // Interleaved, so that a busy moment of the machine weighs on every series alike.
  for (int i = 0; i < runs; ++i) {
    t_empty.push_back(run_once(empty, "", nullptr));
    t_help.push_back(run_once(help, "", nullptr));
    t_bridge_help.push_back(run_once(bridge_help, "", nullptr));
    t_hook.push_back(run_once(hook, payload, nullptr));
  }
  const double base = median_ms(t_empty);
  const auto libraries = loaded_libraries(hook, payload, dir / "loader");
  std::printf("shared libraries that a hook decision loads: %zu (target <= 10)\n",
              libraries.size());
  for (const auto& library : libraries) {
    std::printf("  %s\n", library.c_str());
  }
  std::printf("process start, median of %d runs (ms)\n", runs);
  std::printf("  empty process (/bin/true)      %7.2f\n", base);
  std::printf("  engine --help                  %7.2f  (%.1fx)\n", median_ms(t_help),
              median_ms(t_help) / base);
  std::printf("  bridge --help                  %7.2f  (%.1fx)\n", median_ms(t_bridge_help),
              median_ms(t_bridge_help) / base);
  std::printf("  hook decision with its probe   %7.2f  (%.1fx)   target <= 3x\n", median_ms(t_hook),
              median_ms(t_hook) / base);

  // Round trips in one running bridge.
  Child bridge = spawn({engine, "--agent-client", "--connection", connection});
  std::string buffer;
  const auto round_trips = [&](const std::string& line, int count) {
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      write_all(bridge.in, line);
      read_line(bridge.out, buffer);
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median_ms(samples);
  };
  const std::string status_call =
      R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": )"
      R"({"name": "vardelin_status"}})"
      "\n";
  const int count = std::max(runs, 1000);
  const double ping = round_trips(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})"
                                  "\n",
                                  count);
  const double list = round_trips(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})"
                                  "\n",
                                  count);
  const double status = round_trips(status_call, count);
  ::close(bridge.in);
  ::close(bridge.out);
  ::waitpid(bridge.pid, nullptr, 0);
  std::printf("round trips in a running bridge, median (ms)\n");
  std::printf("  ping                           %7.3f\n", ping);
  std::printf("  tools/list                     %7.3f   target < 1\n", list);
  std::printf("  vardelin_status over loopback  %7.3f\n", status);

  std::fflush(stdout);
  if (argc > 3) {
    // The whole road: the stand-in serves its endpoint and passes each call to its engine.
    const std::string desk_connection = (dir / "desk-connection.json").string();
    Child desk = spawn({argv[3], "--engine", engine, "--private-root", (dir / "private").string(),
                        "agent", "serve", "--connection", desk_connection});
    std::string desk_out;
    read_line(desk.out, desk_out);  // the line that says it listens
    Child road = spawn({engine, "--agent-client", "--connection", desk_connection});
    buffer.clear();
    std::thread drain([&] {
      // The stand-in prints one line per call; keep its pipe from filling.
      char chunk[4096];
      while (::read(desk.out, chunk, sizeof chunk) > 0) {
      }
    });
    std::swap(bridge, road);
    const double through = round_trips(status_call, runs);
    std::swap(bridge, road);
    ::close(road.in);
    ::close(road.out);
    ::waitpid(road.pid, nullptr, 0);
    ::kill(desk.pid, SIGINT);
    ::waitpid(desk.pid, nullptr, 0);
    ::close(desk.in);
    drain.join();
    ::close(desk.out);
    std::printf("  vardelin_status, whole road    %7.3f   target < 5 (bridge, stand-in, engine)\n",
                through);
  }

  std::printf(
      "leaves out: no dossier, nothing prepared or read: calls on an empty private root; the "
      "endpoint is this program's stand-in, except on the whole-road line\n");
  server.stop();
  serving.join();
  std::filesystem::remove_all(dir);
  return 0;
}
