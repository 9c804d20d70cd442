#include "desk/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/c_handle.h"
#include "common/errors.h"
#include "desk/errors.h"

namespace vardelin::desk {
namespace {

// Waits for `events` on `fd`: the events seen, or nothing once `stop` is readable or the wait
// fails.
std::optional<short> wait_unless_stopped(int fd, short events, int stop) {
  for (;;) {
    pollfd ready[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (ready[1].revents != 0) {
      return std::nullopt;
    }
    return ready[0].revents;
  }
}

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A client has this long to send its request once connected.
constexpr auto REQUEST_DEADLINE = std::chrono::seconds(5);
// Standard input, output and error.
constexpr size_t HANDED_FDS = 3;
constexpr size_t MAX_REPLY = 256;

using File = CHandle<FILE, std::fclose>;

// The socket's address; a path too long for one is reached through the folder opened in
// `folder`, which must stay open while the address is used.
sockaddr_un address_of(const fs::path& path, UniqueFd& folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = path.string();
  if (name.size() >= sizeof(address.sun_path)) {
    folder = UniqueFd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    name = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().string();
  }
  std::memcpy(address.sun_path, name.c_str(), std::min(name.size() + 1, sizeof(address.sun_path)));
  return address;
}

// Whether the process at the other end of `socket` is this user's.
bool same_user(int socket) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof(peer) &&
         peer.uid == ::geteuid();
}

// Reads one request line and the descriptors that come with it, within the deadline. Nothing
// for a request too long, too slow, not one line, or whose descriptors did not all arrive.
std::optional<std::string> receive_request(int socket, std::vector<UniqueFd>& fds) {
  const auto deadline = Clock::now() + REQUEST_DEADLINE;
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{socket, POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
      return std::nullopt;
    }
    char bytes[4096];
    iovec io{bytes, sizeof(bytes)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * HANDED_FDS)];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    // Descriptors that came are owned before anything is judged, so that all are closed.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); n >= 0 && c != nullptr;
         c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          fds.emplace_back(fd);
        }
      }
    }
    if (n <= 0 || (message.msg_flags & MSG_CTRUNC) != 0) {
      return std::nullopt;
    }
    line.append(bytes, static_cast<size_t>(n));
    const size_t end = line.find('\n');
    if (end != std::string::npos) {
      if (end + 1 != line.size() || fds.size() != HANDED_FDS) {
        return std::nullopt;
      }
      line.pop_back();
      return line;
    }
    if (line.size() >= MAX_CHANNEL_REQUEST) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> optional_text(const Json& value, const char* key) {
  if (!value.contains(key)) {
    return std::nullopt;
  }
  if (!value[key].is_string()) {
    throw JsonError(std::string("not a text: ") + key);
  }
  return value[key].get<std::string>();
}

// Watches the client's end while its command runs: once the client has gone (Ctrl-C), the
// command's streams lead nowhere and the command sends no further request.
class ClientWatch {
 public:
  ClientWatch(int socket, std::vector<int> streams)
      : m_socket(socket), m_streams(std::move(streams)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw DeskError("Impossible de suivre la commande transmise.");
    }
    m_done_read = UniqueFd(ends[0]);
    m_done_write = UniqueFd(ends[1]);
    m_thread = std::thread([this] { watch(); });
  }
  // Stops watching; the streams are not touched any more.
  ~ClientWatch() {
    m_done_write.reset();
    m_thread.join();
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  const std::atomic<bool>& gone() const { return m_gone; }

 private:
  void watch() {
    for (;;) {
      const std::optional<short> seen = wait_unless_stopped(m_socket, POLLRDHUP, m_done_read.get());
      if (!seen) {
        return;
      }
      if ((*seen & POLLIN) != 0 && (*seen & POLLRDHUP) == 0) {
        // Nothing more is expected from the client: what it sends is dropped.
        char bytes[256];
        const ssize_t n = ::recv(m_socket, bytes, sizeof(bytes), MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) {
          continue;
        }
      }
      m_gone = true;
      // The descriptors keep their numbers, so the command's streams stay valid: they now
      // lead to /dev/null rather than to a terminal that someone else may be using.
      const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
      for (const int fd : m_streams) {
        if (null) {
          ::dup3(null.get(), fd, O_CLOEXEC);
        }
      }
      return;
    }
  }

  int m_socket;
  std::vector<int> m_streams;
  UniqueFd m_done_read;
  UniqueFd m_done_write;
  std::atomic<bool> m_gone{false};
  std::thread m_thread;
};

}  // namespace

Json ChannelRequest::to_json() const {
  Json out = Json::object();
  out["words"] = words;
  out["cwd"] = cwd.string();
  out["columns"] = columns;
  if (engine) {
    out["engine"] = *engine;
  }
  if (gazetteer) {
    out["gazetteer"] = *gazetteer;
  }
  out["detector_error"] = detector_error;
  if (rules) {
    out["rules"] = *rules;
  }
  return out;
}

ChannelRequest ChannelRequest::from_json(const Json& value) {
  if (!value.is_object() || !value.contains("words") || !value["words"].is_array() ||
      value["words"].empty() || !value.contains("cwd") || !value["cwd"].is_string() ||
      !value.contains("columns") || !value["columns"].is_number_unsigned() ||
      !value.contains("detector_error") || !value["detector_error"].is_boolean()) {
    throw JsonError("not a command request");
  }
  ChannelRequest request;
  for (const Json& word : value["words"]) {
    if (!word.is_string()) {
      throw JsonError("a command word is not a text");
    }
    request.words.push_back(word.get<std::string>());
  }
  request.cwd = value["cwd"].get<std::string>();
  if (!request.cwd.is_absolute()) {
    throw JsonError("the client's folder is not absolute");
  }
  request.columns = std::min<size_t>(value["columns"].get<size_t>(), 10000);
  request.engine = optional_text(value, "engine");
  request.gazetteer = optional_text(value, "gazetteer");
  request.detector_error = value["detector_error"].get<bool>();
  request.rules = optional_text(value, "rules");
  return request;
}

CommandChannel::CommandChannel(const fs::path& private_root, ChannelRunner run)
    : m_path(private_root / CHANNEL_NAME), m_run(std::move(run)) {
  const std::string failure = "Impossible d’ouvrir le canal des commandes : " + m_path.string();
  struct stat found {};
  if (::lstat(m_path.c_str(), &found) == 0) {
    // Left by a process that was killed: the private root's lock says that none serves it now.
    if (!S_ISSOCK(found.st_mode) || ::unlink(m_path.c_str()) != 0) {
      throw DeskError(failure);
    }
  }
  m_listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd folder;
  const sockaddr_un address = address_of(m_path, folder);
  if (!m_listener) {
    throw DeskError(failure);
  }
  // Mode 0600 from the start, not made private after.
  const mode_t previous_mask = ::umask(0177);
  const int bound =
      ::bind(m_listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  ::umask(previous_mask);
  if (bound != 0 || ::listen(m_listener.get(), 16) != 0) {
    throw DeskError(failure);
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ::unlink(m_path.c_str());
    throw DeskError(failure);
  }
  m_stop_read = UniqueFd(ends[0]);
  m_stop_write = UniqueFd(ends[1]);
  // Ctrl-C belongs to the thread that waits for it: the channel's threads never take it.
  sigset_t stop_signals;
  sigset_t previous;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  m_thread = std::thread([this] { serve(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

CommandChannel::~CommandChannel() {
  m_stop_write.reset();
  if (m_thread.joinable()) {
    m_thread.join();
  }
  m_listener.reset();
  ::unlink(m_path.c_str());
}

void CommandChannel::serve() {
  for (;;) {
    if (!wait_unless_stopped(m_listener.get(), POLLIN, m_stop_read.get())) {
      return;
    }
    UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      continue;
    }
    try {
      serve_client(std::move(connection));
    } catch (const std::exception&) {
      // This client's command could not be followed: its connection closes, the next one is
      // served.
    }
  }
}

void CommandChannel::serve_client(UniqueFd connection) {
  // Another user's process is closed unread.
  if (!same_user(connection.get())) {
    return;
  }
  std::vector<UniqueFd> fds;
  const std::optional<std::string> line = receive_request(connection.get(), fds);
  if (!line) {
    return;
  }
  ChannelRequest request;
  try {
    request = ChannelRequest::from_json(parse_json(*line));
  } catch (const std::exception&) {
    return;
  }
  const int in = fds[0].get();
  File out(::fdopen(fds[1].get(), "w"));
  if (out) {
    fds[1].release();
  }
  File err(::fdopen(fds[2].get(), "w"));
  if (err) {
    fds[2].release();
  }
  if (!out || !err) {
    return;
  }
  // Like a standard error: what is written shows at once (the progress bar).
  std::setvbuf(err.get(), nullptr, _IONBF, 0);
  int status = 1;
  bool gone = false;
  {
    ClientWatch watch(connection.get(), {in, ::fileno(out.get()), ::fileno(err.get())});
    Console console;
    console.out = out.get();
    console.err = err.get();
    console.in = in;
    console.cwd = request.cwd;
    console.columns = request.columns;
    console.abandoned = &watch.gone();
    try {
      status = m_run(request, console);
    } catch (const std::exception& e) {
      std::fprintf(err.get(), "vardelin-desk : échec inattendu : %s\n", e.what());
    }
    std::fflush(out.get());
    gone = watch.gone().load();
  }
  out.reset();
  err.reset();
  fds.clear();
  if (!gone) {
    const std::string reply = "{\"status\":" + std::to_string(status) + "}\n";
    ::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

std::optional<int> forward_command(const fs::path& private_root, const ChannelRequest& request) {
  const std::string line = write_json(request.to_json(), JsonLayout::wire) + "\n";
  if (line.size() > MAX_CHANNEL_REQUEST) {
    throw DeskError(
        "Cette commande est trop longue pour être transmise au vardelin-desk qui sert cet "
        "espace privé.");
  }
  UniqueFd folder;
  const sockaddr_un address = address_of(private_root / CHANNEL_NAME, folder);
  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      !same_user(socket.get())) {
    return std::nullopt;
  }
  // A stream that this process lacks is handed over as /dev/null.
  std::vector<UniqueFd> stand_ins;
  int handed[HANDED_FDS];
  for (int fd = 0; fd < static_cast<int>(HANDED_FDS); ++fd) {
    handed[fd] = fd;
    if (::fcntl(fd, F_GETFD) < 0) {
      stand_ins.emplace_back(::open("/dev/null", O_RDWR | O_CLOEXEC));
      handed[fd] = stand_ins.back().get();
    }
  }
  const std::string lost =
      "Le vardelin-desk qui sert cet espace privé n’a pas pu recevoir cette commande.";
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(handed))] = {};
  iovec io{const_cast<char*>(line.data()), line.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(handed));
  std::memcpy(CMSG_DATA(rights), handed, sizeof(handed));
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(socket.get(), &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    throw DeskError(lost);
  }
  try {
    write_all(socket.get(), std::string_view(line).substr(static_cast<size_t>(sent)));
  } catch (const std::system_error&) {
    throw DeskError(lost);
  }
  std::string reply;
  char bytes[MAX_REPLY];
  while (reply.find('\n') == std::string::npos && reply.size() < MAX_REPLY) {
    const ssize_t n = ::read(socket.get(), bytes, sizeof(bytes));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    reply.append(bytes, static_cast<size_t>(n));
  }
  try {
    const Json status = parse_json(reply.substr(0, reply.find('\n')));
    if (status.is_object() && status.contains("status") && status["status"].is_number_integer()) {
      return status["status"].get<int>();
    }
  } catch (const std::exception&) {
  }
  throw DeskError(
      "Le vardelin-desk qui sert cet espace privé s’est arrêté avant la fin de la commande.");
}

}  // namespace vardelin::desk
