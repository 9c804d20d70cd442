#pragma once

// The bridge's client of the desktop application's loopback endpoint: one tool call per HTTP
// request, to 127.0.0.1 only, with the address and token read afresh from the connection
// descriptor at every call.
//
//   vardelin::LocalClient client("/path/to/connection.json");
//   vardelin::Json data = client.call("vardelin_status", vardelin::Json::object());
//   // throws WorkspaceError carrying UNAVAILABLE or REFUSED

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vardelin {

// The failure of every call that could not be carried out: no application, bad descriptor, ...
inline constexpr std::string_view UNAVAILABLE =
    "Vardelin est indisponible. Ouvrez l’application et réessayez. Aucun original ne doit être "
    "lu.";
// The failure of a call that the application answered with an error.
inline constexpr std::string_view REFUSED =
    "L’opération a été refusée par Vardelin. Vérifiez le dossier et les balises dans "
    "l’application.";

// The largest connection descriptor and the largest response body read.
inline constexpr size_t MAX_DESCRIPTOR_BYTES = 4096;
inline constexpr size_t MAX_RESPONSE_BYTES = 16777216;
// The longest wait of a tool call from MCP, and of a hook's readiness probe.
inline constexpr std::chrono::milliseconds CALL_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{3000};

// What the connection descriptor names: the endpoint's port on 127.0.0.1 and its token.
struct Endpoint {
  int port = 0;
  std::string token;
};

// Checks the bytes of a connection descriptor; throws WorkspaceError UNAVAILABLE when they are
// not one JSON object with an acceptable "url" and "token".
Endpoint parse_descriptor(std::string_view bytes);

// The request body: {"name": ..., "args": ...} on one line, pure ASCII.
std::string request_body(const std::string& name, const Json& args);

class LocalClient {
 public:
  // Keeps the descriptor's path; nothing is read here.
  explicit LocalClient(std::filesystem::path connection);

  // Sends one tool call and returns the response's "result". Throws WorkspaceError carrying
  // REFUSED when the endpoint answers with "error", and UNAVAILABLE on every other failure.
  // The time-out bounds the connection and each wait for data.
  Json call(const std::string& name, const Json& args,
            std::chrono::milliseconds timeout = CALL_TIMEOUT) const;

 private:
  std::filesystem::path m_connection;
};

}  // namespace vardelin
