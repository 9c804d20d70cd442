/*
 * Runs the engine as a child and speaks newline-delimited JSON to it over two pipes. The
 * constructor forks and execs with the pipes on the child's stdin and stdout. call writes one
 * request line, then reads lines until the response with its id, handling progress and inference
 * events on the way. finish closes both pipes and reaps the child, also when called from the
 * destructor.
 */
#include "desk/engine_link.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "desk/errors.h"

namespace vardelin::desk {
namespace {

const char* const ENGINE_GONE = "Le moteur Vardelin s’est arrêté de façon inattendue.";

}  // namespace

EngineLink::EngineLink(const std::filesystem::path& engine, const std::vector<std::string>& args) {
  // Checked first, so a missing or non-executable engine gives a message naming --engine rather
  // than a child that exits 127.
  if (::access(engine.c_str(), X_OK) != 0) {
    throw DeskError("Moteur Vardelin introuvable : " + engine.string() +
                    ". Indiquez son chemin avec --engine.");
  }
  int to_engine[2];
  int from_engine[2];
  // O_CLOEXEC keeps every pipe end out of the exec'd engine except the two that dup2 copies onto
  // its stdin and stdout, since dup2 copies do not carry the flag. The UniqueFd wrappers close the
  // ends on every throw.
  if (::pipe2(to_engine, O_CLOEXEC) != 0) {
    throw DeskError("Impossible de démarrer le moteur Vardelin.");
  }
  UniqueFd to_read(to_engine[0]);
  UniqueFd to_write(to_engine[1]);
  if (::pipe2(from_engine, O_CLOEXEC) != 0) {
    throw DeskError("Impossible de démarrer le moteur Vardelin.");
  }
  UniqueFd from_read(from_engine[0]);
  UniqueFd from_write(from_engine[1]);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(engine.string());
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // argv is built before fork, so the child only calls dup2, execv and _exit; its pointers stay
  // valid while argv_strings lives.
  std::vector<char*> argv;
  for (auto& a : argv_strings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  m_pid = ::fork();
  if (m_pid < 0) {
    throw DeskError("Impossible de démarrer le moteur Vardelin.");
  }
  if (m_pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::dup2(to_read.get(), STDIN_FILENO) < 0 || ::dup2(from_write.get(), STDOUT_FILENO) < 0) {
      ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent keeps the input's write end and the output's read end; the other two ends close
  // when their wrappers leave scope.
  m_in = std::move(to_write);
  m_out = std::move(from_read);
  m_lines.emplace(m_out.get());
}

EngineLink::~EngineLink() {
  if (m_pid > 0) {
    finish();
  }
}

int EngineLink::finish() {
  if (m_pid <= 0) {
    return -1;
  }
  // End of input ends the engine; closing its output as well ends one stuck in a write.
  m_in.reset();
  m_out.reset();
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  // Example: an engine killed by signal 9 gives 137; a status neither exited nor signalled gives
  // 128.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void EngineLink::write_line(const Json& value) {
  if (m_in.get() < 0) {
    throw DeskError(ENGINE_GONE);
  }
  std::string line = write_json(value, JsonLayout::wire);
  line += '\n';
  try {
    write_all(m_in.get(), line);
  } catch (const std::system_error&) {
    throw DeskError(ENGINE_GONE);
  }
}

std::string EngineLink::read_line() {
  std::optional<std::string> line;
  if (m_out && m_lines) {
    line = m_lines->next();
  }
  if (!line) {
    // Dropping m_out at end of output makes every later read fail at once with the same error.
    m_out.reset();
    throw DeskError(ENGINE_GONE);
  }
  return std::move(*line);
}

Json EngineLink::call(const std::string& method, Json params, const EngineHandlers& handlers,
                      Keep keep) {
  // Ids start at 1 and grow by one per call on this link; a response with any other id is out of
  // protocol.
  const long long id = ++m_next_id;
  Json request = Json::object();
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  write_line(request);
  // A text to restore may be ten megabytes: not held while the engine works on it.
  request = Json();
  for (;;) {
    const std::string line = read_line();
    Json message;
    try {
      // A session state runs to megabytes: one that the caller does not read is not built.
      message = keep == Keep::result
                    ? parse_json(line, line.capacity())
                    : parse_json_members(line, {"id", "event", "error", "payload", "text"},
                                         line.capacity());
    } catch (const std::exception&) {
      throw DeskError("Réponse illisible du moteur Vardelin.");
    }
    if (!message.is_object()) {
      throw DeskError("Réponse illisible du moteur Vardelin.");
    }
    // Events carry no id and may come any number of times before the response; each is handled and
    // the loop reads on.
    if (message.contains("event")) {
      const Json& event = message["event"];
      if (event == "progress") {
        if (handlers.progress && message.contains("payload")) {
          handlers.progress(message["payload"]);
        }
      } else if (event == "inference") {
        // The engine blocks until it reads exactly one line: always answer, even on failure.
        Json reply;
        // Looked up, not bound through ?: with a temporary, which would copy the piece's text.
        const auto text = message.find("text");
        if (handlers.infer && text != message.end() && text->is_string()) {
          try {
            reply = handlers.infer(text->get_ref<const std::string&>());
          } catch (const std::exception&) {
            // A throwing handler, a missing one and a non-object reply all end in the error reply
            // below.
            reply = Json();
          }
        }
        if (!reply.is_object()) {
          reply = Json::object();
          reply["method"] = "inference_result";
          reply["error"] = "modèle indisponible";
        }
        write_line(reply);
      }
      continue;
    }
    if (!message.contains("id") || message["id"] != id) {
      throw DeskError("Réponse inattendue du moteur Vardelin.");
    }
    if (message.contains("error")) {
      const Json& error = message["error"];
      throw EngineRefusal(error.is_string() ? error.get<std::string>()
                                            : write_json(error, JsonLayout::wire));
    }
    // With Keep::outcome, result is not among the parsed members, so the caller gets null; a
    // response without result also gives null.
    return message.contains("result") ? std::move(message["result"]) : Json();
  }
}

}  // namespace vardelin::desk
