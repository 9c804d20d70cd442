#pragma once

// The command channel of a private root: while `ui` or `agent serve` holds the private root,
// the other vardelin-desk commands on it are carried out by that process, with its engine,
// rather than refused. It is a Unix socket in the private root (mode 0600 in a 0700 folder) that
// answers only a process of the same user. A client hands over its standard input, output and
// error with its command, so that the command reads and writes them itself, and gets back the
// exit status.
//
//   CommandChannel channel(desk.private_root(), [&desk](const ChannelRequest& r,
//                                                       const Console& c) { ... });
//   std::optional<int> status = forward_command(private_root, request);  // from another process

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "desk/console.h"
#include "storage/fd.h"

namespace vardelin::desk {

inline constexpr const char* CHANNEL_NAME = ".vardelin-desk.sock";
// A request is one line of JSON: command words and a few paths, never a document.
inline constexpr size_t MAX_CHANNEL_REQUEST = 64 * 1024;

// A command as another vardelin-desk hands it over.
struct ChannelRequest {
  // The words after the global options.
  std::vector<std::string> words;
  // The client's folder, from which its relative paths start (absolute).
  std::filesystem::path cwd;
  // The width of the client's output.
  size_t columns = 0;
  // The client's global options, as given.
  std::optional<std::string> engine;
  std::optional<std::string> gazetteer;
  bool detector_error = false;
  std::optional<std::string> rules;

  Json to_json() const;
  // Throws InvalidValue for anything but a request of this form.
  static ChannelRequest from_json(const Json& value);
};

// Carries out one command for `console` and returns its exit status.
using ChannelRunner = std::function<int(const ChannelRequest& request, const Console& console)>;

class CommandChannel {
 public:
  // Listens on the private root's channel, replacing a socket left by a process that was killed
  // (the caller holds the private root's lock, so no live process owns it), and serves the
  // commands one at a time on a thread of its own. Throws DeskError.
  CommandChannel(const std::filesystem::path& private_root, ChannelRunner run);
  // Stops listening, lets the command in progress finish, and removes the socket.
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

 private:
  void serve();
  void serve_client(UniqueFd connection);

  std::filesystem::path m_path;
  ChannelRunner m_run;
  UniqueFd m_listener;
  UniqueFd m_stop_read;
  UniqueFd m_stop_write;
  std::thread m_thread;
};

// Hands `request`, with this process's standard streams, to the process that serves the private
// root's channel, and waits for the command's exit status. Nothing when no process of this user
// answers there. Throws DeskError when the request cannot be sent.
std::optional<int> forward_command(const std::filesystem::path& private_root,
                                   const ChannelRequest& request);

}  // namespace vardelin::desk
