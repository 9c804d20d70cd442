#pragma once

// The desktop gateway: one JSON request per line in, one response per line out, with
// progress and inference events in between.
//
//   vardelin::Gateway gateway(private_root, /*automatic=*/false, STDIN_FILENO, STDOUT_FILENO);
//   return gateway.run();  // 0 at the end of input

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent/library.h"
#include "common/json.h"
#include "gateway/engine_lock.h"
#include "gateway/session.h"
#include "storage/line_reader.h"
#include "workspace/private_root.h"

namespace vardelin {

inline constexpr std::string_view GENERIC_ERROR =
    "Impossible de traiter cette demande. Vérifiez le dossier et les termes saisis.";
inline constexpr std::string_view UNKNOWN_OPERATION = "Opération inconnue.";
inline constexpr std::string_view DETECTION_FAILED =
    "La détection locale a échoué. Réessayez le traitement.";

// The longest request line served: the largest text a request may carry (10 MiB) with every
// byte escaped, and room for the rest. A longer line is answered without being parsed, so that
// one line cannot make the engine hold or parse without bound.
inline constexpr size_t MAX_REQUEST_LINE = 6 * 10485760 + 1048576;

// Thrown when standard output is closed: the application went away.
class OutputClosed : public std::runtime_error {
 public:
  OutputClosed() : std::runtime_error("output closed") {}
};

class Gateway {
 public:
  // Serves `private_root` and the agent library beside it; with `automatic`, preparations and
  // agent publications ask the application's model through inference events. Takes the private
  // root's engine lock before it reads anything, and holds it for its life. Throws
  // WorkspaceError ENGINE_BUSY when another engine holds it, and throws when the agent library
  // cannot be created (a folder cannot be made, the registry cannot be read).
  Gateway(const std::filesystem::path& private_root, bool automatic, int in_fd, int out_fd);

  // Serves requests until end of input (returns 0) or until output is closed (returns 1). The
  // process ends with the application that started it (end_with_parent).
  int run();

  // An operation's result: a value of its own, or one that the session keeps (the restoration
  // preview, up to ten megabytes of text), written from where it lies rather than copied.
  using Answer = std::variant<Json, const Json*>;

 private:
  // Carries out one request line and writes its response. The line is freed once parsed: a
  // request may carry ten megabytes.
  void serve(std::string line);
  Answer dispatch(const std::string& method, Json params);
  void progress(const Json& payload);
  void write_line(const Json& value);
  // Writes bytes as they are; throws OutputClosed.
  void send(std::string_view bytes);
  // Writes a response line: the id as the request wrote it, then `key` ("result" or "error")
  // and its value.
  void write_response(const Json& id, std::string_view key, const Json& value);
  Json infer(const std::string& text);

  // The one private root of the engine, made and resolved first (nothing is read for that) and
  // handed to the session and to the agent library; then its lock, held before anything is read.
  PrivateRoot m_private_root;
  EngineLock m_lock;
  LineReader m_in;
  // The request's id as written, when it is a number (its parsed value may not print the same).
  std::string m_raw_id;
  int m_out;
  std::unique_ptr<DesktopSession> m_session;
  std::unique_ptr<AgentLibrary> m_library;
};

}  // namespace vardelin
