/*
 * Serves the endpoint from one polling thread plus a pool of workers. run() polls a wake pipe, the
 * listener and each open connection, and only that thread reads or writes sockets; a connection
 * goes from head to body to handling to writing. A whole body is queued in m_jobs under m_mutex, a
 * worker passes it to m_handle, posts the result in m_done and writes a byte to the wake pipe, so
 * poll returns and take_done turns it into the answer. bind() must come first, since it creates
 * the listener and the pipe.
 */
#include "desk/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace vardelin::desk {
namespace {

using Clock = std::chrono::steady_clock;

// Accepted per turn of the loop, so that reading the connections already open goes on during a
// flood of new ones.
constexpr int ACCEPTS_PER_TURN = 16;
// Head reads take one block; body reads ask for what remains of the body, at most four blocks.
constexpr size_t READ_BLOCK = 16384;

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Also marks the descriptor close-on-exec, so a program started with exec from this process does
// not inherit it.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    throw_errno("fcntl");
  }
}

// Any status not listed, such as the 500 given when a handler throws, goes out with the reason
// Error.
const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

// ASCII only: every byte outside A to Z passes unchanged.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// The characters allowed in an HTTP field name; a space before the colon fails the head.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The request line and header fields of a head (without its blank line); nothing when it is
// not well formed. Strict on purpose: the only client is the bridge.
std::optional<HttpHead> parse_head(std::string_view text) {
  HttpHead head;
  // text stops before the blank line, so the last field runs to its end and the loop ends when
  // find gives npos: for "GET / HTTP/1.1\r\nHost: x" the one field is "Host: x".
  size_t end = text.find("\r\n");
  const std::string_view line = text.substr(0, end);
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  head.method = line.substr(0, first);
  head.target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (head.method.empty() || head.target.empty() ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return std::nullopt;
  }
  while (end != std::string_view::npos) {
    const size_t start = end + 2;
    end = text.find("\r\n", start);
    const std::string_view field = text.substr(start, end - start);
    const size_t colon = field.find(':');
    // colon 0 is an empty name and npos a field without a colon; either, or any non-token byte in
    // the name, rejects the whole head.
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(field.begin(), field.begin() + static_cast<ptrdiff_t>(colon), is_token_char)) {
      return std::nullopt;
    }
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    // A lone CR or LF left in a value after splitting at CRLF rejects the head.
    if (value.find_first_of("\r\n") != std::string_view::npos) {
      return std::nullopt;
    }
    std::string name = lower(std::string(field.substr(0, colon)));
    // Two of these would leave a doubt about which one was checked.
    if ((name == "host" || name == "content-length" || name == "authorization") &&
        head.header(name)) {
      return std::nullopt;
    }
    head.headers.emplace_back(std::move(name), std::string(value));
  }
  return head;
}

}  // namespace

// Returns the first match; parse_head keeps only host, content-length and authorization unique, so
// for other names later duplicates are never returned.
std::optional<std::string> HttpHead::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) {
      return value;
    }
  }
  return std::nullopt;
}

LoopbackServer::LoopbackServer(Admit admit, Handle handle, LoopbackLimits limits)
    : m_admit(std::move(admit)), m_handle(std::move(handle)), m_limits(limits) {}

LoopbackServer::~LoopbackServer() {
  stop();
  for (auto& worker : m_workers) {
    if (worker.joinable()) {
      worker.join();
    }
  }
}

int LoopbackServer::bind() {
  m_listener = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!m_listener) {
    throw_errno("socket");
  }
  set_nonblocking(m_listener.get());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which getsockname reads back into address.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw_errno("listen");
  }
  // The pipe lets stop() and the workers interrupt run()'s poll; both ends are non-blocking, so
  // neither a full pipe nor draining an empty one blocks.
  int wake[2];
  if (::pipe(wake) != 0) {
    throw_errno("pipe");
  }
  m_wake_read = UniqueFd(wake[0]);
  m_wake_write = UniqueFd(wake[1]);
  set_nonblocking(m_wake_read.get());
  set_nonblocking(m_wake_write.get());
  return ntohs(address.sin_port);
}

void LoopbackServer::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_jobs_ready.notify_all();
  // Before bind() there is no pipe and stop() only sets the flag; a failed write is ignored, since
  // a full pipe already reads as ready.
  if (m_wake_write) {
    const char byte = 0;
    (void)!::write(m_wake_write.get(), &byte, 1);
  }
}

void LoopbackServer::run() {
  for (size_t i = 0; i < m_limits.workers; ++i) {
    m_workers.emplace_back([this] { work(); });
  }
  std::vector<pollfd> polled;
  std::vector<unsigned long long> ids;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping) {
        break;
      }
    }
    // Finished jobs become answers first, so their connections get a write deadline and are polled
    // for POLLOUT this same turn.
    take_done();
    const auto now = Clock::now();
    // Past their deadline: a head or a body too slow, or an answer nobody reads.
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      if (it->second.stage != Stage::handling && it->second.deadline <= now) {
        it = m_connections.erase(it);
      } else {
        ++it;
      }
    }
    polled.clear();
    ids.clear();
    polled.push_back({m_wake_read.get(), POLLIN, 0});
    // With every place taken by a request that passed its checks, newcomers wait in the backlog.
    const bool room = m_connections.size() < m_limits.max_connections ||
                      std::any_of(m_connections.begin(), m_connections.end(),
                                  [](const auto& c) { return c.second.stage == Stage::head; });
    polled.push_back({m_listener.get(), static_cast<short>(room ? POLLIN : 0), 0});
    auto next_deadline = now + std::chrono::seconds(1);
    for (const auto& [id, c] : m_connections) {
      if (c.stage == Stage::handling) {
        continue;
      }
      // A pending 100 Continue is polled for writing, and the body is not read until it is out.
      const short events = c.stage == Stage::writing || c.written < c.out.size() ? POLLOUT : POLLIN;
      polled.push_back({c.fd.get(), events, 0});
      ids.push_back(id);
      next_deadline = std::min(next_deadline, c.deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - now);
    // One millisecond more because the cast rounds down: with 0.4 ms left, wait is 0 and poll
    // would return before the deadline; a past deadline is clamped to 0.
    const int ready = ::poll(polled.data(), polled.size(),
                             static_cast<int>(std::max<long long>(wait.count(), 0) + 1));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // Draining keeps the pipe from staying readable and making every later poll return at once.
    if (polled[0].revents != 0) {
      char bytes[256];
      while (::read(m_wake_read.get(), bytes, sizeof bytes) > 0) {
      }
    }
    // The connections already open first, so that a flood of new ones cannot push out one
    // whose request is already waiting in its socket.
    for (size_t i = 0; i < ids.size(); ++i) {
      // Entries 0 and 1 are the pipe and the listener, so connection i sits at i + 2, in the order
      // ids was filled.
      const pollfd& p = polled[i + 2];
      if (p.revents == 0) {
        continue;
      }
      const auto it = m_connections.find(ids[i]);
      if (it == m_connections.end()) {
        continue;
      }
      Connection& c = it->second;
      // POLLOUT wins; POLLHUP and POLLERR go to read_from, which drops the connection once recv
      // reports the end or an error.
      const bool keep = (p.revents & POLLOUT) != 0                        ? write_to(c)
                        : (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? read_from(c, ids[i])
                                                                          : true;
      if (!keep) {
        m_connections.erase(it);
      }
    }
    if (polled[1].revents != 0) {
      accept_some();
    }
  }
  // Joining waits for each worker to finish its current handler and see m_stopping; what they post
  // then is never sent.
  m_connections.clear();
  m_listener.reset();
  for (auto& worker : m_workers) {
    worker.join();
  }
  m_workers.clear();
}

// Only head-stage connections are candidates, so a request past admission is never pushed out; on
// equal opened times the lowest id stays chosen.
bool LoopbackServer::drop_oldest_head() {
  auto oldest = m_connections.end();
  for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
    if (it->second.stage == Stage::head &&
        (oldest == m_connections.end() || it->second.opened < oldest->second.opened)) {
      oldest = it;
    }
  }
  if (oldest == m_connections.end()) {
    return false;
  }
  m_connections.erase(oldest);
  return true;
}

void LoopbackServer::accept_some() {
  for (int i = 0; i < ACCEPTS_PER_TURN; ++i) {
    // At the limit a newcomer costs the oldest head; with none to drop, the rest wait in the
    // backlog.
    if (m_connections.size() >= m_limits.max_connections && !drop_oldest_head()) {
      return;
    }
    UniqueFd fd(::accept(m_listener.get(), nullptr, nullptr));
    if (!fd) {
      // Out of descriptors: dropping a head frees one for the next turn.
      if (errno == EMFILE || errno == ENFILE) {
        drop_oldest_head();
      }
      return;
    }
    try {
      set_nonblocking(fd.get());
    } catch (const std::system_error&) {
      continue;
    }
    Connection c;
    c.fd = std::move(fd);
    c.opened = Clock::now();
    // The head deadline counts from accept, not from each read, so a client sending one byte at a
    // time still runs out of time.
    c.deadline = c.opened + m_limits.head_time;
    m_connections.emplace(m_next_id++, std::move(c));
  }
}

bool LoopbackServer::read_from(Connection& c, unsigned long long id) {
  // Example: body_length 100000 with 30000 in hand wants 70000, capped at 65536, so in never grows
  // past body_length.
  const size_t wanted = c.stage == Stage::head ? READ_BLOCK : c.body_length - c.in.size();
  const size_t start = c.in.size();
  c.in.resize(start + std::min(wanted, READ_BLOCK * 4));
  const ssize_t n = ::recv(c.fd.get(), c.in.data() + start, c.in.size() - start, 0);
  // 0 is the peer closing and drops the connection; so do errors other than those meaning no data
  // right now.
  if (n <= 0) {
    c.in.resize(start);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
  c.in.resize(start + static_cast<size_t>(n));
  if (c.stage == Stage::head) {
    return on_head(c, id);
  }
  if (c.in.size() >= c.body_length) {
    hand_over(c, id);
  }
  return true;
}

bool LoopbackServer::on_head(Connection& c, unsigned long long id) {
  const size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) {
    // No blank line yet: 431 once more than max_head_bytes arrived, e.g. 16385 bytes with the
    // defaults.
    if (c.in.size() > m_limits.max_head_bytes) {
      answer(c, {431, "{}"});
    }
    return true;
  }
  if (end > m_limits.max_head_bytes) {
    // Each refusal returns true so the connection stays until its answer is written; write_to then
    // closes it.
    answer(c, {431, "{}"});
    return true;
  }
  const std::optional<HttpHead> head = parse_head(std::string_view(c.in).substr(0, end));
  if (!head) {
    answer(c, {400, "{}"});
    return true;
  }
  // Any transfer coding is refused before admission, so only Content-Length bodies are read.
  if (head->header("transfer-encoding")) {
    answer(c, {501, "{}"});
    return true;
  }
  // Admission runs before the length is checked, so a refused client gets admit's answer even
  // without Content-Length.
  if (std::optional<HttpResponse> refusal = m_admit(*head)) {
    answer(c, *refusal);
    return true;
  }
  const std::optional<std::string> length = head->header("content-length");
  if (!length) {
    answer(c, {411, "{}"});
    return true;
  }
  size_t body_length = 0;
  const auto [ptr, ec] =
      std::from_chars(length->data(), length->data() + length->size(), body_length);
  // Only digits pass: "12abc" leaves ptr short, "-5" and an empty value fail, and an overflowing
  // length gives result_out_of_range.
  if (ec != std::errc() || ptr != length->data() + length->size() || length->empty()) {
    answer(c, {400, "{}"});
    return true;
  }
  if (body_length > m_limits.max_body_bytes) {
    answer(c, {413, "{}"});
    return true;
  }
  c.in.erase(0, end + 4);
  // Bytes beyond the body are refused, as each connection serves one request.
  if (c.in.size() > body_length) {
    answer(c, {400, "{}"});
    return true;
  }
  c.body_length = body_length;
  c.stage = Stage::body;
  c.deadline = Clock::now() + m_limits.body_time;
  const std::optional<std::string> expect = head->header("expect");
  // The client waits for this interim answer; while out is unsent, run() polls POLLOUT and reads
  // nothing.
  if (expect && lower(*expect) == "100-continue") {
    c.out = "HTTP/1.1 100 Continue\r\n\r\n";
    c.written = 0;
  }
  // The body may already be whole, a zero-length one included, and is handed over at once.
  if (c.in.size() == body_length) {
    hand_over(c, id);
  }
  return true;
}

// The connection stays in the map in the handling stage, skipped by polling and deadlines until
// take_done answers it.
void LoopbackServer::hand_over(Connection& c, unsigned long long id) {
  c.stage = Stage::handling;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.emplace_back(id, std::move(c.in));
  }
  c.in = std::string();
  m_jobs_ready.notify_one();
}

void LoopbackServer::answer(Connection& c, const HttpResponse& response) {
  c.stage = Stage::writing;
  c.deadline = Clock::now() + m_limits.write_time;
  c.in = std::string();
  // Every answer closes the connection: write_to returns false once it is all sent.
  c.out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) +
          "\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n" + response.body;
  c.written = 0;
}

bool LoopbackServer::write_to(Connection& c) {
  // Sends until done or the socket would block; true keeps the connection for the next POLLOUT.
  while (c.written < c.out.size()) {
    const ssize_t n =
        ::send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
    if (n < 0) {
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    c.written += static_cast<size_t>(n);
  }
  if (c.stage != Stage::writing) {
    // The interim answer is out: the body may come.
    c.out.clear();
    c.written = 0;
    return true;
  }
  return false;
}

void LoopbackServer::take_done() {
  std::vector<Done> done;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Swapping holds the mutex only briefly; answers are built outside it, and one whose
    // connection is gone is dropped.
    done.swap(m_done);
  }
  for (Done& d : done) {
    const auto it = m_connections.find(d.id);
    if (it != m_connections.end()) {
      answer(it->second, d.response);
    }
  }
}

void LoopbackServer::work() {
  for (;;) {
    std::pair<unsigned long long, std::string> job;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // m_stopping is checked before the queue, so jobs still queued at stop are abandoned.
      m_jobs_ready.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
      if (m_stopping) {
        return;
      }
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    HttpResponse response;
    try {
      response = m_handle(std::move(job.second));
    } catch (const std::exception&) {
      // A throwing handler gets 500 instead of ending the worker thread.
      response = {500, "{}"};
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done.push_back({job.first, std::move(response)});
    }
    // The byte makes run()'s poll return so take_done sends the answer; a failed write is ignored
    // since a full pipe already wakes poll.
    const char byte = 0;
    (void)!::write(m_wake_write.get(), &byte, 1);
  }
}

}  // namespace vardelin::desk
